#include "db/database_utils.h"

#include "db/db_base.h"
#include "db/pg_result.h"
#include "utils/log.h"

namespace KIVO::IPS::Utils {

namespace {

// What the schema script gained after its first release, as statements
// that leave an existing object alone. They make what the script makes:
// the keyword search's indexes carry the event key, so an index made by an
// earlier script without it is made again.
constexpr char kSchemaUpgrade[] =
    "BEGIN; "
    "DO $upgrade$ DECLARE name text; BEGIN "
    "FOR name IN SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND indexname IN "
    "('event_sig_name_idx', 'iphdr_ip_src_idx', 'iphdr_ip_dst_idx') AND indexdef NOT LIKE '%INCLUDE (sid, cid)%' "
    "LOOP EXECUTE 'DROP INDEX ' || quote_ident(name); END LOOP; END $upgrade$; "
    "CREATE INDEX IF NOT EXISTS event_sig_name_idx ON event (sig_name) INCLUDE (sid, cid) "
    "WHERE octet_length(sig_name) <= 1000; "
    "CREATE INDEX IF NOT EXISTS event_long_sig_name_idx ON event (cid) WHERE octet_length(sig_name) > 1000; "
    "CREATE INDEX IF NOT EXISTS iphdr_ip_src_idx ON iphdr (ip_src) INCLUDE (sid, cid); "
    "CREATE INDEX IF NOT EXISTS iphdr_ip_dst_idx ON iphdr (ip_dst) INCLUDE (sid, cid); "
    "COMMIT;";

}  // namespace

void DatabaseUtils::vacuumDatabase() {
  DBBase db;
  if (!db.connect()) {
    KIVO_LOG_ERR("Failed to connect to database");
    return;
  }
  if (!db.execCmd("VACUUM;")) {
    KIVO_LOG_ERR("Failed to execute pgsl");
    KIVO_LOG_ERR("Failed to vacuum database");
  }
  db.close();
}

bool DatabaseUtils::upgradeSchema() {
  DBBase db;
  if (!db.connect()) {
    KIVO_LOG_ERR("Failed to connect to database");
    KIVO_LOG_ERR("Failed to upgrade the database schema");
    return false;
  }
  pg_result* raw = nullptr;
  const bool upgraded = db.execTransaction(kSchemaUpgrade, &raw);
  const detail::PgResult result(raw);
  db.close();
  if (!upgraded) {
    KIVO_LOG_ERR("Failed to upgrade the database schema");
  }
  return upgraded;
}

}  // namespace KIVO::IPS::Utils
