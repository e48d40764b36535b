/*
 * Serves volume queries from one JSON state file, which is read and parsed again on each listing
 * or path lookup, so edits to it show at the next call. The listing copies entries into a linked
 * list of C records that the caller owns and must hand back to the free function. The path lookup
 * works on the JSON directly and needs no earlier listing.
 */
#include "platform/volume.h"

#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/recorder.h"
#include "platform/standin_files.h"

namespace {

std::string volumesFile() {
  return kivo::platform::detail::rootedPath(std::string(kivo::platform::detail::kStandInStateDir) +
                                            "/volumes.json");
}

// The "volumes" array of the state file; an empty array when there is none.
Json::Value readVolumes() {
  std::string text;
  if (!kivo::platform::detail::readTextFile(volumesFile(), text)) {
    return Json::Value(Json::arrayValue);
  }
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // The order matters: the member lookup is only valid on an object, so isObject must be tested
  // first.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject() ||
      !root["volumes"].isArray()) {
    return Json::Value(Json::arrayValue);
  }
  return root["volumes"];
}

int intMember(const Json::Value& volume, const char* name) {
  // A missing member reads as null here and so gives 0, which for "usable" means the volume must
  // not be used.
  const Json::Value& value = volume[name];
  return value.isInt() ? value.asInt() : 0;
}

}  // namespace

extern "C" {

int KIVOVolumeSupportLocGet(void) {
  kivo::platform::detail::record("KIVOVolumeSupportLocGet", {});
  return 0;
}

PKIVOMOUNTVOLINFO KIVOMountVolAllEnum(int flags, int location, int withInfo) {
  kivo::platform::detail::record("KIVOMountVolAllEnum",
                                 {std::to_string(flags), std::to_string(location), std::to_string(withInfo)});
  if (kivo::platform::detail::shouldFail("KIVOMountVolAllEnum")) {
    return nullptr;
  }
  const Json::Value volumes = readVolumes();
  PKIVOMOUNTVOLINFO head = nullptr;
  // Points at the link to fill next, first head and then each new record's next field, so the list
  // keeps the file's order.
  PKIVOMOUNTVOLINFO* tail = &head;
  int id = 0;
  for (const Json::Value& volume : volumes) {
    if (!volume.isObject()) {
      continue;
    }
    // The zeroed memory supplies the null next that ends the list and the final NUL of path, which
    // strncpy does not write when it cuts a long path to 35 characters.
    auto* record = static_cast<PKIVOMOUNTVOLINFO>(std::calloc(1, sizeof(KIVOMOUNTVOLINFO)));
    if (record == nullptr) {
      break;
    }
    // Only object entries are numbered: for [object, 5, object] the ids are 1 and 2.
    record->id = ++id;
    record->type = intMember(volume, "type");
    record->usable = intMember(volume, "usable");
    const std::string path = volume["path"].isString() ? volume["path"].asString() : "";
    std::strncpy(record->path, path.c_str(), sizeof(record->path) - 1);
    record->freeSpace = volume["free"].isUInt64() ? volume["free"].asUInt64() : 0;
    *tail = record;
    tail = &record->next;
  }
  return head;
}

int KIVOShareTmpPathGet(const char* mountPath, char* buffer, int size) {
  kivo::platform::detail::record("KIVOShareTmpPathGet", {mountPath != nullptr ? mountPath : ""});
  if (kivo::platform::detail::shouldFail("KIVOShareTmpPathGet") || mountPath == nullptr || buffer == nullptr ||
      size <= 0) {
    return -1;
  }
  for (const Json::Value& volume : readVolumes()) {
    if (!volume.isObject() || !volume["path"].isString() || volume["path"].asString() != mountPath) {
      continue;
    }
    if (!volume["tmp"].isString()) {
      return -1;
    }
    const std::string tmp = volume["tmp"].asString();
    // The terminating NUL needs room too: a 4-character folder fits a size of 5 but not 4. Nothing
    // is truncated, and the buffer stays unwritten on failure.
    if (tmp.size() >= static_cast<size_t>(size)) {
      return -1;
    }
    std::memcpy(buffer, tmp.c_str(), tmp.size() + 1);
    return static_cast<int>(tmp.size());
  }
  return -1;
}

void KIVOMountVolInfoFree(PKIVOMOUNTVOLINFO list) {
  kivo::platform::detail::record("KIVOMountVolInfoFree", {});
  while (list != nullptr) {
    // The link must be read before its record is freed.
    PKIVOMOUNTVOLINFO next = list->next;
    std::free(list);
    list = next;
  }
}

}  // extern "C"
