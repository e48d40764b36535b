#include "db/database_utils.h"

#include "db/db_base.h"
#include "utils/log.h"

namespace KIVO::IPS::Utils {

namespace {

// What the schema script gained after its first release, as statements
// that leave an existing object alone. They make what the script makes.
constexpr char kSchemaUpgrade[] =
    "BEGIN; "
    "CREATE EXTENSION IF NOT EXISTS pg_trgm; "
    "DO $do$ BEGIN IF to_regprocedure('ipv4_text(bigint)') IS NULL THEN "
    "CREATE FUNCTION ipv4_text(bigint) RETURNS text AS $func$ SELECT host('0.0.0.0'::inet + $1) $func$ "
    "LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE; END IF; END $do$; "
    "CREATE INDEX IF NOT EXISTS event_sig_name_idx ON event (sig_name); "
    "CREATE INDEX IF NOT EXISTS iphdr_address_trgm_idx ON iphdr USING gin (ipv4_text(ip_src) gin_trgm_ops, "
    "ipv4_text(ip_dst) gin_trgm_ops); "
    "COMMIT;";

}  // namespace

void DatabaseUtils::vacuumDatabase() {
  DBBase db;
  if (!db.connect()) {
    KIVO_LOG_ERR("Failed to connect to database");
    return;
  }
  pg_result* result = nullptr;
  const bool vacuumed = db.execCmd("VACUUM;", &result, false);
  db.clearResult(result);
  if (!vacuumed) {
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
  pg_result* result = nullptr;
  const bool upgraded = db.execTransaction(kSchemaUpgrade, &result);
  db.clearResult(result);
  db.close();
  if (!upgraded) {
    KIVO_LOG_ERR("Failed to upgrade the database schema");
  }
  return upgraded;
}

}  // namespace KIVO::IPS::Utils
