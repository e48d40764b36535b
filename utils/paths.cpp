/*
 * Relocates absolute paths under a root folder taken from the environment.
 */
#include "utils/paths.h"

#include <cstdlib>

namespace KIVO::IPS::Utils {

std::string resolvePath(const std::string& path) {
  const char* root = std::getenv(kRootEnv);
  if (root == nullptr || root[0] == '\0' || path.empty() || path[0] != '/') {
    return path;
  }
  std::string prefix(root);
  // Root "/tmp/r/" with "/etc" gives "/tmp/r/etc"; root "/" shrinks to nothing, leaving "/etc".
  while (!prefix.empty() && prefix.back() == '/') {
    prefix.pop_back();
  }
  return prefix + path;
}

}  // namespace KIVO::IPS::Utils
