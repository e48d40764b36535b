/*
 * Converts between JSON values and text: one function serialises a value in memory, the other
 * loads a file through FileUtils::ReadContent and parses it.
 */
#include "utils/json_utils.h"

#include <exception>
#include <memory>

#include "utils/file_utils.h"

namespace KIVO::IPS::Utils {

std::string toString(const Json::Value& value) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

bool fromFile(const std::string& path, Json::Value& value) {
  std::string text;
  if (!FileUtils::ReadContent(path, text)) {
    return false;
  }
  Json::CharReaderBuilder builder;
  // Without this the reader would stop after the first document and accept a file holding {} x.
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
      return false;
    }
  } catch (const std::exception&) {
    // The reader throws rather than answers for text nested too deep.
    return false;
  }
  // Parsing filled a local value, so a failed parse never reaches the caller's; the swap avoids a
  // deep copy.
  value.swap(parsed);
  return true;
}

}  // namespace KIVO::IPS::Utils
