#include "sensor/db_recovery.h"

#include <exception>
#include <memory>
#include <string>

#include "platform/klibc.h"
#include "sensor/sensor_base.h"
#include "sensor/sensor_factory.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/notify_utils.h"
#include "utils/paths.h"
#include "utils/program_utils.h"
#include "utils/sleep_utils.h"

namespace KIVO::IPS {

namespace {

using Utils::resolvePath;

constexpr char kDatabase[] = "kivozeb";
constexpr int kDropAttempts = 10;

// Removes the file at the fixed path `path`; true when it is gone.
bool removeFile(const char* path) {
  return Utils::runSystemProgram(Paths::kRm, {"-rf", resolvePath(path)}) == 0;
}

}  // namespace

void DBRecovery::resetDatabase() {
  try {
    SensorFactory factory;
    const std::unique_ptr<SensorBase, void (*)(SensorBase*)> sensor(factory.createSensor(), [](SensorBase* s) {
      SensorFactory().deleteSensor(s);
    });
    if (!sensor) {
      throw IPSException("Failed to create sensor.");
    }
    if (!sensor->stop()) {
      throw IPSException("Failed to stop sensor.");
    }
    // The marker goes before the drop: whichever later step fails, the
    // next start finds it absent and rebuilds the signatures.
    if (!removeFile(Paths::kBuildSignatureDatabaseMarker)) {
      throw IPSException(std::string("Failed to delete ") + resolvePath(Paths::kBuildSignatureDatabaseMarker));
    }
    DropDatabase();
    CreateDatabase();
    if (!sensor->start()) {
      throw IPSException("Failed to start sensor.");
    }
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to reset database. [%s]", e.what());
    // The reset no longer runs: its flag would keep the status word on
    // "reset_signature_database" and the corruption detector mute.
    if (!removeFile(Paths::kResetDatabaseMarker)) {
      KIVO_LOG_ERR("Failed to rm -rf %s", resolvePath(Paths::kResetDatabaseMarker).c_str());
    }
    Utils::NotifyUtils::sendNotify("OrmsgardDatabaseResetFailed");
    throw IPSDataBaseException("Failed to reset database.");
  }
}

void DBRecovery::DropDatabase() {
  for (int attempt = 0; attempt < kDropAttempts; ++attempt) {
    if (Utils::runSystemProgram(
            Paths::kPsql, {"-U", "postgres", "--dbname=kivozeb",
                           "--command=SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> "
                           "pg_backend_pid() AND datname = current_database();"}) != 0) {
      KIVO_LOG_ERR("Failed to revoke connection dbname=%s", kDatabase);
    }
    if (Utils::runSystemProgram(Paths::kDropdb, {"-U", "postgres", kDatabase, "--if-exists"}) == 0) {
      return;
    }
    Utils::sleepSeconds(1);
  }
  throw IPSException("Failed to drop database.");
}

void DBRecovery::CreateDatabase() {
  // psql reports a failing statement of a script only when told to stop at
  // it; otherwise a half-created schema would pass as created.
  if (Utils::runSystemProgram(Paths::kCreatedb, {"-U", "postgres", kDatabase}) != 0) {
    throw IPSException("Failed to create database.");
  }
  if (Utils::runSystemProgram(Paths::kPsql, {"-U", "postgres", kDatabase, "-v", "ON_ERROR_STOP=1", "-f",
                                                   resolvePath(Paths::kSchemaScript)}) != 0) {
    throw IPSException("Failed to create schema.");
  }
}

}  // namespace KIVO::IPS
