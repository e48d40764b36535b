#include "config/config_base.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/klibc.h"
#include "utils/file_utils.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/string_utils.h"

namespace KIVO::IPS {
namespace {

constexpr char kConfigExist[] = "config_exist";
constexpr char kYes[] = "yes";
constexpr char kNo[] = "no";

// A string hash of the system library, freed on every path.
class KeyHash {
 public:
  KeyHash() : hash(KLIBCSzHashAlloc(1024)) {}
  ~KeyHash() {
    if (hash != nullptr) {
      KLIBCSzHashFree(hash);
    }
  }
  KeyHash(const KeyHash&) = delete;
  KeyHash& operator=(const KeyHash&) = delete;

  bool allocated() const { return hash != nullptr; }
  PKLIBSZHASH get() const { return hash; }
  // The library may move the hash while it grows.
  PKLIBSZHASH* address() { return &hash; }

 private:
  PKLIBSZHASH hash;
};

const char* separatorText(Separator separator) {
  switch (separator) {
    case SEPARATOR_EQUAL:
      return "=";
    case SEPARATOR_SPACE:
      return " ";
  }
  return nullptr;
}

const char* lineFormat(Separator separator) {
  switch (separator) {
    case SEPARATOR_EQUAL:
      return "%s=%s\n";
    case SEPARATOR_SPACE:
      return "%s %s\n";
  }
  return nullptr;
}

bool isHandledType(Json::ValueType type) {
  return type == Json::intValue || type == Json::stringValue || type == Json::booleanValue ||
         type == Json::arrayValue;
}

// Text that does not fit an int reads as the nearest int.
int toInt(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

Json::Value fromText(Json::ValueType type, const char* text) {
  switch (type) {
    case Json::intValue:
      return Json::Value(toInt(text));
    case Json::booleanValue:
      return Json::Value(std::strncmp(text, kYes, 3) == 0);
    case Json::arrayValue: {
      Json::Value array(Json::arrayValue);
      for (const std::string& piece : Utils::toContainer<std::set<std::string>>(text, ',')) {
        array.append(piece);
      }
      return array;
    }
    default:
      return Json::Value(text);
  }
}

// The stored text of an array member: its elements' texts, sorted, once each.
bool arrayText(const ConfigKey& key, const Json::Value& member, std::string& text) {
  if (!member.isArray()) {
    KIVO_LOG_ERR("Value of key [%s] is not an array", key.name);
    return false;
  }
  std::set<std::string> pieces;
  for (const Json::Value& element : member) {
    // The stored text is read back by splitting at ",": an element holding
    // one (or an empty one) would come back as other elements.
    const std::string piece = element.isConvertibleTo(Json::stringValue) ? element.asString() : std::string();
    if (piece.empty() || piece.find(',') != std::string::npos) {
      KIVO_LOG_ERR("Element [%s] of key [%s] cannot be stored", piece.c_str(), key.name);
      return false;
    }
    pieces.insert(piece);
  }
  text = Utils::toString<std::set<std::string>>(pieces, ',');
  return true;
}

// The stored text of a member; false when it cannot be stored. `skip` is set
// for an empty string that is not written.
bool toText(const ConfigKey& key, const Json::Value& member, bool skipEmpty, std::string& text, bool& skip) {
  skip = false;
  switch (key.type) {
    case Json::intValue:
      text = member.asString();
      break;
    case Json::stringValue:
      text = member.asString();
      skip = skipEmpty && text.empty();
      break;
    case Json::booleanValue:
      text = member.asBool() ? kYes : kNo;
      break;
    case Json::arrayValue:
      if (!arrayText(key, member, text)) {
        return false;
      }
      break;
    default:
      KIVO_LOG_ERR("key [%s] is not handled (%d)", key.name, static_cast<int>(key.type));
      return false;
  }
  // A line end would cut the line and let the rest read as another key.
  if (text.find_first_of("\r\n") != std::string::npos) {
    KIVO_LOG_ERR("Value of key [%s] holds a line end", key.name);
    return false;
  }
  // The file is written and read as C strings: a NUL would cut the value.
  if (text.find('\0') != std::string::npos) {
    KIVO_LOG_ERR("Value of key [%s] holds a NUL", key.name);
    return false;
  }
  return true;
}

// Puts the stored text of every table key with that separator that is a
// member of `in` into the hash. Json type errors throw.
bool fillHash(const ConfigKey* keys, const Json::Value& in, Separator separator, bool skipEmpty, KeyHash& hash) {
  for (const ConfigKey* key = keys; key->type != Json::nullValue; ++key) {
    if (key->separator != separator || !in.isMember(key->name)) {
      continue;
    }
    std::string text;
    bool skip = false;
    if (!toText(*key, in[key->name], skipEmpty, text, skip)) {
      return false;
    }
    if (skip) {
      continue;
    }
    if (KLIBCSzHashSetValue(hash.address(), key->name, text.c_str()) < 0) {
      KIVO_LOG_ERR("Failed to set value of key [%s]", key->name);
      return false;
    }
  }
  return true;
}

bool storeKeys(const std::string& file, KeyHash& hash, Separator separator) {
  if (KLIBCFileSetKeys(file.c_str(), hash.get(), 0, lineFormat(separator)) < 0) {
    KIVO_LOG_ERR("Failed to set keys on [%s] with err [%x]", file.c_str(), KLIBCErrGet());
    return false;
  }
  return true;
}

}  // namespace

ConfigBase::ConfigBase(const std::string& path, const ConfigKey* keys, bool recreate, bool skipEmpty)
    : path(path), keys(keys), recreate(recreate), skipEmpty(skipEmpty) {
  setError(Utils::WEBAPI_ERR_IPS_NONE);
}

bool ConfigBase::fail() {
  setError(Utils::WEBAPI_ERR_IPS_GENERAL);
  return false;
}

bool ConfigBase::get(Json::Value& out) {
  if (path.empty()) {
    KIVO_LOG_ERR("Path is empty");
    return fail();
  }
  Json::Value result;
  if (!getFromDefaultValue(result)) {
    KIVO_LOG_ERR("Failed to get default values of [%s]", path.c_str());
    return fail();
  }
  if (KLIBCFileExist(Utils::resolvePath(path).c_str()) != 1) {
    result[kConfigExist] = false;
    out = result;
    return true;
  }
  if (!getFromFile(result, SEPARATOR_EQUAL) || !getFromFile(result, SEPARATOR_SPACE)) {
    return false;
  }
  result[kConfigExist] = true;
  out = result;
  return true;
}

bool ConfigBase::getFromFile(Json::Value& result, Separator separator) {
  const char* text = separatorText(separator);
  if (text == nullptr) {
    KIVO_LOG_ERR("Unknown separator (%d)", static_cast<int>(separator));
    return fail();
  }
  KeyHash hash;
  if (!hash.allocated()) {
    KIVO_LOG_ERR("Failed to allocate memory");
    return fail();
  }
  if (KLIBCFileGetKeys(Utils::resolvePath(path).c_str(), nullptr, hash.address(), text) < 0) {
    KIVO_LOG_ERR("Failed to get keys");
    return fail();
  }
  for (const ConfigKey* key = keys; key->type != Json::nullValue; ++key) {
    if (key->separator != separator) {
      continue;
    }
    const char* value = KLIBCSzHashGetValue(hash.get(), key->name);
    if (value == nullptr) {
      continue;
    }
    if (!isHandledType(key->type)) {
      KIVO_LOG_ERR("key [%s] is not handled (%d)", key->name, static_cast<int>(key->type));
      return fail();
    }
    result[key->name] = fromText(key->type, value);
  }
  return true;
}

bool ConfigBase::setToFile(const Json::Value& in, Separator separator) {
  if (lineFormat(separator) == nullptr) {
    KIVO_LOG_ERR("Unknown separator (%d)", static_cast<int>(separator));
    return fail();
  }
  try {
    KeyHash hash;
    if (!hash.allocated()) {
      KIVO_LOG_ERR("Failed to allocate memory");
      return fail();
    }
    if (!fillHash(keys, in, separator, skipEmpty, hash) ||
        !storeKeys(Utils::resolvePath(path), hash, separator)) {
      return fail();
    }
    return true;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    return fail();
  }
}

// Both separators' keys are written into a temporary copy of the file (an
// empty one with `recreate`) that replaces the file in one rename: a crash
// or a failed step never leaves the settings lost or half-written.
bool ConfigBase::set(const Json::Value& in) {
  if (path.empty()) {
    KIVO_LOG_ERR("Path is empty");
    return fail();
  }
  try {
    KeyHash equalKeys;
    KeyHash spaceKeys;
    if (!equalKeys.allocated() || !spaceKeys.allocated()) {
      KIVO_LOG_ERR("Failed to allocate memory");
      return fail();
    }
    if (!fillHash(keys, in, SEPARATOR_EQUAL, skipEmpty, equalKeys) ||
        !fillHash(keys, in, SEPARATOR_SPACE, skipEmpty, spaceKeys)) {
      return fail();
    }
    const std::string file = Utils::resolvePath(path);
    Utils::AtomicFile next(file);
    if (!recreate && KLIBCFileExist(file.c_str()) == 1) {
      std::string current;
      if (!Utils::FileUtils::ReadContent(file, current)) {
        KIVO_LOG_ERR("Failed to read [%s]", file.c_str());
        return fail();
      }
      next.append(current);
    }
    next.close();
    if (!storeKeys(next.path(), equalKeys, SEPARATOR_EQUAL) ||
        !storeKeys(next.path(), spaceKeys, SEPARATOR_SPACE)) {
      return fail();
    }
    next.commit();
    return true;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    return fail();
  }
}

}  // namespace KIVO::IPS
