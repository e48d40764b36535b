/*
 * Brings the rule files back in step with the tables after interrupted work, using the build
 * marker as the sign that they match. Under one hold of the update lock, an interrupted restore is
 * finished first, because its outcome decides whether policy undo state is rolled back or dropped.
 * A rebuild then runs here or is left to the engine start.
 */
#include "sensor/rule_state_repair.h"

#include "platform/klibc.h"
#include "ruleset/ruleset_tarball.h"
#include "sensor/restore_marker.h"
#include "signature/signature_manager.h"
#include "updater/ruleset_updater.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/update_lock.h"

namespace KIVO::IPS {

namespace {

bool builtMarkerPresent() {
  // Any result other than 1 counts as missing and leads to a rebuild.
  return KLIBCFileExist(Utils::resolvePath(Paths::kBuildSignatureDatabaseMarker).c_str()) == 1;
}

}  // namespace

void rebuildRuleFilesFromTables() {
  KIVO_LOG_WARN("Rebuilding the rule files from the ruleset on disk and the tables");
  RulesetUpdater updater;
  if (!updater.updateSignatures()) {
    KIVO_LOG_ERR("Failed to rebuild the rule files");
    throw IPSSystemException("Failed to rebuild the rule files");
  }
  // Touched last, so a failed update throws before the marker can vouch for half-built files.
  const std::string marker = Utils::resolvePath(Paths::kBuildSignatureDatabaseMarker);
  if (KLIBCFileTouch(marker.c_str()) != 0) {
    KIVO_LOG_ERR("Failed to touch %s", marker.c_str());
    throw IPSSystemException("Failed to rebuild the rule files");
  }
}

bool repairRuleState(RebuildAt when) {
  Utils::UpdateLock lock;
  lock.Hold(Utils::LockWait::forever());
  Utils::removeLeftoverStagingFolders();
  const bool restoreFinished = finishInterruptedRestore();
  bool rebuild = restoreFinished || !builtMarkerPresent();
  if (rebuild) {
    Signature::SignatureManager::discardInterruptedChange();
  } else {
    Signature::SignatureManager::rollBackInterruptedChange();
    // Checked again because an unusable undo state calls for a rebuild too, which the earlier
    // check could not know.
    rebuild = !builtMarkerPresent();
  }
  if (rebuild && when == RebuildAt::Now) {
    rebuildRuleFilesFromTables();
  }
  return restoreFinished;
}

}  // namespace KIVO::IPS
