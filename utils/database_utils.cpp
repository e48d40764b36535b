/*
 * Runs VACUUM over a connection opened and closed for this call; failures are only logged, as the
 * caller gets no result.
 */
#include "utils/database_utils.h"

#include "db/db_base.h"
#include "utils/log.h"

namespace KIVO::IPS::Utils {

void DatabaseUtils::vacuumDatabase() {
  DBBase db;
  if (!db.connect()) {
    KIVO_LOG_ERR("Failed to connect to database");
    return;
  }
  pg_result* result = nullptr;
  if (!db.execCmd("VACUUM;", &result, false)) {
    KIVO_LOG_ERR("Failed to vacuum database");
  }
  db.clearResult(result);
  db.close();
}

}  // namespace KIVO::IPS::Utils
