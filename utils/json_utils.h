#ifndef KIVOZEB_UTILS_JSON_UTILS_H
#define KIVOZEB_UTILS_JSON_UTILS_H

#include <json/json.h>

#include <string>

namespace KIVO::IPS::Utils {

/// The value as one line of compact JSON text (the fast writer's output
/// without its closing line end), e.g. {"a":[1,"x"]}. A null value gives
/// "null".
std::string toString(const Json::Value& value);

/// Reads the file at `path` (used as given) and parses it as one JSON
/// document into `value`. Comments are accepted; text after the document
/// is not. False, with `value` unchanged and nothing logged, when the file
/// cannot be read or does not parse; callers report the failure.
bool fromFile(const std::string& path, Json::Value& value);

}  // namespace KIVO::IPS::Utils

#endif
