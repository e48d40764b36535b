/*
 * Decides from two key-value files whether this router may use the paid ruleset, asking the model
 * list first and the router information only when needed.
 */
#include "utils/system_support.h"

#include <cstring>
#include <string>

#include "platform/klibc.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/string_utils.h"

namespace KIVO::IPS::Utils {

bool SystemSupport::isSupportEtPro() {
  const std::string modelList = resolvePath(Paths::kSupportEtProModelConf);
  if (KLIBCFileExist(modelList.c_str()) != 1) {
    throw IPSFileNotFoundException(StringUtils::format("%s is not found", modelList.c_str()));
  }
  // Checked before the router information is read, so with this key set a missing model identifier
  // does not raise an exception.
  if (KLIBCFileCheckKeyValue(modelList.c_str(), "pass_check", "yes", 0) == 1) {
    KIVO_LOG_DEBUG("pass_check is set");
    return true;
  }
  const std::string routerInfo = resolvePath(Paths::kRouterInfo);
  char model[1024];
  std::memset(model, 0, sizeof(model));
  if (KLIBCFileGetKeyValue(routerInfo.c_str(), "unique", model, sizeof(model), 0) < 1 || model[0] == '\0') {
    throw IPSFileException(StringUtils::format("key %s is not found in %s", "unique", routerInfo.c_str()));
  }
  // The identifier itself is the key looked up here; a model that is not listed with "yes" gives
  // false, not an exception.
  return KLIBCFileCheckKeyValue(modelList.c_str(), model, "yes", 0) == 1;
}

}  // namespace KIVO::IPS::Utils
