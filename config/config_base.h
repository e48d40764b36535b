#ifndef KIVOZEB_CONFIG_CONFIG_BASE_H
#define KIVOZEB_CONFIG_CONFIG_BASE_H

#include <json/json.h>

#include <string>

#include "utils/error.h"

namespace KIVO::IPS {

/// How a key's line separates key and value.
enum Separator {
  SEPARATOR_EQUAL = 1,  // key=value
  SEPARATOR_SPACE = 2,  // key value
};

/// One row of a settings file's key table. A table is a constant array
/// ended by a row whose type is Json::nullValue (0).
struct ConfigKey {
  const char* name;
  /// Json::intValue (decimal text), Json::stringValue (text as is),
  /// Json::booleanValue ("yes"/"no"; read true exactly when the text begins
  /// with "yes"), Json::arrayValue (strings, stored sorted, distinct and
  /// joined with ",").
  Json::ValueType type;
  Separator separator;
};

/// A typed key/value settings file: reads it into a JSON object (defaults
/// first, file values over them) and writes JSON members back as text.
/// File access goes through the system library.
///
/// The path is the file as the system names it (e.g. a constant of
/// utils/paths.h); it is resolved with Utils::resolvePath each time the
/// file is touched. Failures are logged, record code 117
/// (WEBAPI_ERR_IPS_GENERAL) and return false.
class ConfigBase : public Utils::Error {
 public:
  /// `keys` must outlive the object. With `recreate`, set() leaves only the
  /// keys it writes in the file; with `skipEmpty`, set() does not write
  /// string keys whose value is "".
  ConfigBase(const std::string& path, const ConfigKey* keys, bool recreate, bool skipEmpty);
  ~ConfigBase() override = default;

  /// Fills `out` with the defaults overlaid by the file's values and the
  /// member "config_exist" (false when the file is absent: defaults only).
  /// A key missing from the file keeps its default; a line whose key is not
  /// in the table is ignored. On failure (empty path, defaults, unreadable
  /// file) returns false with code 117 and leaves `out` unchanged.
  virtual bool get(Json::Value& out);

  /// Writes every table key that is a member of `in` (other members, such
  /// as "config_exist", are ignored). Without `recreate`, other lines of
  /// the file stay as they were; with it, the file holds only the keys
  /// written. The new file is assembled in a temporary file and renamed into
  /// place, so a failure at any step leaves the file as it was. A value that
  /// holds a line end or a NUL, a member of the wrong JSON type, or any
  /// failed step returns false with code 117.
  virtual bool set(const Json::Value& in);

  /// Writes the table keys with that separator that are members of `in`
  /// into the file in place (the system library replaces or appends each
  /// key's line). False with code 117 on an unknown separator, a refused
  /// value or a failed call.
  virtual bool setToFile(const Json::Value& in, Separator separator);

  /// Overlays `result` with the file's values of the table keys that use
  /// that separator. False with code 117 on an unknown separator or when the
  /// file cannot be read.
  virtual bool getFromFile(Json::Value& result, Separator separator);

  /// Fills the table's defaults into `value`; true on success.
  virtual bool getFromDefaultValue(Json::Value& value) = 0;

  /// The path as given to the constructor (not resolved).
  std::string getPath() const { return path; }
  /// The key table.
  const ConfigKey* getKeys() const { return keys; }

 private:
  bool fail();

  std::string path;
  const ConfigKey* keys;
  bool recreate;
  bool skipEmpty;
};

}  // namespace KIVO::IPS

#endif
