#include "db/database_utils.h"

#include "db/db_base.h"
#include "utils/log.h"

namespace KIVO::IPS::Utils {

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

}  // namespace KIVO::IPS::Utils
