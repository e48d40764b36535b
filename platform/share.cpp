/*
 * Looks up share mount paths in a JSON file read afresh at each call, and makes chains of folders
 * on the real file system. Both calls record themselves first, writing a null name or path as
 * empty text. They then ask for a forced failure before looking at their arguments, so a call with
 * bad arguments still uses one up.
 */
#include "platform/share.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/recorder.h"
#include "platform/standin_files.h"

namespace {

using kivo::platform::detail::record;
using kivo::platform::detail::shouldFail;

bool isFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes one folder with exactly `mode`; an existing folder is kept as it is.
bool makeFolder(const std::string& path, mode_t mode) {
  // mkdir masks the mode with the umask: under 022, 0777 would come out as 0755. The chmod
  // restores the full mode, and only on a folder made here.
  if (::mkdir(path.c_str(), mode) == 0) {
    return ::chmod(path.c_str(), mode) == 0;
  }
  // EEXIST is also reported for a plain file, hence the second test.
  return errno == EEXIST && isFolder(path);
}

}  // namespace

extern "C" int KIVOSharePathGet(const char* share, char* buffer, int size) {
  record("KIVOSharePathGet", {share != nullptr ? share : ""});
  if (shouldFail("KIVOSharePathGet") || share == nullptr || buffer == nullptr || size <= 0) {
    return -1;
  }
  const std::string path =
      kivo::platform::detail::rootedPath(std::string(kivo::platform::detail::kStandInStateDir) + "/shares.json");
  std::string text;
  if (!kivo::platform::detail::readTextFile(path, text)) {
    return -1;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value shares;
  std::string errors;
  // The object test must come before the lookup, because indexing another JSON type by name
  // throws. A missing share yields null, which fails isString.
  if (!reader->parse(text.data(), text.data() + text.size(), &shares, &errors) || !shares.isObject() ||
      !shares[share].isString()) {
    return -1;
  }
  const std::string mount = shares[share].asString();
  // The terminator counts: a 9-character path needs a size of 10. A path that does not fit leaves
  // the buffer untouched.
  if (mount.size() + 1 > static_cast<size_t>(size)) {
    return -1;
  }
  std::memcpy(buffer, mount.c_str(), mount.size() + 1);
  return 0;
}

extern "C" int KIVOFSMkdirP(const char* path, int /*uidFlag*/, int /*gidFlag*/, int /*uid*/, int /*gid*/, int mode) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
  record("KIVOFSMkdirP", {path != nullptr ? path : "", octal});
  if (shouldFail("KIVOFSMkdirP") || path == nullptr || path[0] == '\0') {
    return -1;
  }
  const std::string target(path);
  // Starting at 1 skips the leading slash. "/a/b/c" makes "/a" and "/a/b" here and the full path
  // below; a failure midway leaves the folders already made.
  for (size_t slash = target.find('/', 1); slash != std::string::npos; slash = target.find('/', slash + 1)) {
    if (!makeFolder(target.substr(0, slash), static_cast<mode_t>(mode))) {
      return -1;
    }
  }
  return makeFolder(target, static_cast<mode_t>(mode)) ? 0 : -1;
}
