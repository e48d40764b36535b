#include "db/database_utils.h"

#include "db/db_base.h"
#include "db/pg_result.h"
#include "utils/log.h"

namespace KIVO::IPS::Utils {

namespace {

// What the schema script gained after its first release, as statements
// that leave an existing object alone. They make what the script makes.
constexpr char kSchemaUpgrade[] =
    "BEGIN; "
    "CREATE INDEX IF NOT EXISTS event_sig_name_idx ON event (sig_name) WHERE octet_length(sig_name) <= 1000; "
    "CREATE INDEX IF NOT EXISTS event_long_sig_name_idx ON event (cid) WHERE octet_length(sig_name) > 1000; "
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
