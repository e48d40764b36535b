/*
 * Hands out the storage report from a JSON file read afresh at each call, after recording the call
 * and consuming any forced failure. Only the top level is checked to be an object, so callers must
 * check the members themselves.
 */
#include "platform/storage.h"

#include <memory>
#include <string>

#include "platform/recorder.h"
#include "platform/standin_files.h"

namespace SDK::Storage {

bool GetExternalStorageInfo(Json::Value& info) {
  kivo::platform::detail::record("Storage::GetExternalStorageInfo", {});
  if (kivo::platform::detail::shouldFail("Storage::GetExternalStorageInfo")) {
    return false;
  }
  const std::string path =
      kivo::platform::detail::rootedPath(std::string(kivo::platform::detail::kStandInStateDir) + "/storage.json");
  std::string text;
  if (!kivo::platform::detail::readTextFile(path, text)) {
    return false;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Parsing into a local value keeps a half-parsed document out of `info`.
  Json::Value parsed;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) || !parsed.isObject()) {
    return false;
  }
  info = parsed;
  return true;
}

}  // namespace SDK::Storage
