/*
 * Fetches the host name from a file under KIVOZEB_ROOT or from the system, then cuts it to fit the
 * caller's buffer.
 */
#include "platform/lnx.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/recorder.h"

namespace {

constexpr size_t kBufferSize = 1024;

}  // namespace

extern "C" int KIVOLnxGetHostname(char* buffer) {
  kivo::platform::detail::record("KIVOLnxGetHostname", {});
  if (kivo::platform::detail::shouldFail("KIVOLnxGetHostname") || buffer == nullptr) {
    return -1;
  }
  std::string name;
  const char* root = std::getenv("KIVOZEB_ROOT");
  if (root != nullptr && *root != '\0') {
    std::ifstream in(std::string(root) + "/etc/hostname");
    if (!std::getline(in, name)) {
      return -1;
    }
  } else {
    char own[kBufferSize] = {};
    // gethostname may leave a cut name unterminated; the zeroed last byte, kept out of its reach,
    // ends it.
    if (gethostname(own, sizeof(own) - 1) != 0) {
      return -1;
    }
    name = own;
  }
  if (name.empty()) {
    return -1;
  }
  // Leaves room for the NUL, so the copy below writes at most 1024 bytes.
  name = name.substr(0, kBufferSize - 1);
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return static_cast<int>(name.size());
}
