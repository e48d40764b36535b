/*
 * Gives the other utilities their text handling: formatting, trimming, splitting and joining,
 * replacing, SQL escaping and Base64. The helpers build on each other: both SQL escapers end in
 * replace(), and toContainer() takes its pieces from split(), so a change to either one reaches
 * them too. Nothing is kept between calls, and each result is a new value.
 */
#include "utils/string_utils.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "utils/ips_exception.h"
#include "utils/log.h"

namespace KIVO::IPS::Utils {

std::string StringUtils::format(const char* fmt, ...) {
  size_t size = 1024;
  for (;;) {
    std::unique_ptr<char[]> buffer(new char[size]);
    va_list args;
    // The argument list is started anew on each pass, because vsnprintf uses it up and a second
    // read of it would be undefined.
    va_start(args, fmt);
    const int length = vsnprintf(buffer.get(), size, fmt, args);
    va_end(args);
    if (length < 0) {
      throw std::runtime_error("Failed to vsnprintf");
    }
    // A length equal to the size means the terminating NUL did not fit.
    if (static_cast<size_t>(length) < size) {
      return std::string(buffer.get());
    }
    // Doubles until text and NUL fit: a result of 3000 characters fails at 1024 and 2048 and is
    // returned at 4096.
    size *= 2;
  }
}

std::string StringUtils::trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    return "";
  }
  const size_t last = text.find_last_not_of(' ');
  // For "  a b " first is 2 and last is 4, so three characters, "a b", are kept; the inner space
  // stays.
  return text.substr(first, last - first + 1);
}

std::vector<std::string> StringUtils::split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, separator)) {
    pieces.push_back(piece);
  }
  return pieces;
}

std::string StringUtils::replace(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) {
    return text;
  }
  std::string result = text;
  size_t position = result.find(from);
  while (position != std::string::npos) {
    result.replace(position, from.size(), to);
    // Resumes behind the inserted text. Replacing "a" by "aa" would otherwise find its own output
    // again and not end.
    position = result.find(from, position + to.size());
  }
  return result;
}

bool StringUtils::toBool(const std::string& text) {
  if (text == "true" || text == "yes") {
    return true;
  }
  if (text == "false" || text == "no") {
    return false;
  }
  KIVO_LOG_ERR("Failed to cast [%s] to bool", text.c_str());
  throw IPSParamException("Invalid value to cast to bool");
}

std::string StringUtils::toString(bool value) { return value ? "true" : "false"; }

std::string StringUtils::escapeSqlLiteral(const std::string& text) {
  // Backslashes first: escaping the quote adds backslashes that must stay single.
  return replace(replace(text, "\\", "\\\\"), "'", "\\'");
}

// Two layers of escaping, LIKE first and literal second, since the server undoes them in the
// opposite order. For a_b the loop gives a\_b and the literal step a\\_b; a single backslash ends
// up as four.
std::string StringUtils::escapeSqlLike(const std::string& text) {
  std::string pattern;
  pattern.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') {
      pattern.push_back('\\');
    }
    pattern.push_back(c);
  }
  return escapeSqlLiteral(pattern);
}

template <>
std::string toString<std::set<std::string>>(const std::set<std::string>& container, char separator) {
  std::string result;
  bool first = true;
  for (const std::string& element : container) {
    if (!first) {
      result.push_back(separator);
    }
    result += element;
    first = false;
  }
  return result;
}

// The set sorts the pieces and drops duplicates, so "b,a,b" split at the comma and joined again
// gives "a,b".
template <>
std::set<std::string> toContainer<std::set<std::string>>(const std::string& text, char separator) {
  const std::vector<std::string> pieces = StringUtils::split(text, separator);
  return std::set<std::string>(pieces.begin(), pieces.end());
}

std::string encode64(const std::string& text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  encoded.reserve((text.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    // Packs three bytes into 24 bits and reads them as four 6-bit indexes: "Man" gives 19, 22, 5,
    // 46, hence "TWFu". The unsigned casts keep bytes above 127 from spreading sign bits over
    // their neighbours.
    const unsigned value = (static_cast<unsigned char>(text[i]) << 16) |
                           (static_cast<unsigned char>(text[i + 1]) << 8) | static_cast<unsigned char>(text[i + 2]);
    encoded.push_back(kAlphabet[(value >> 18) & 63]);
    encoded.push_back(kAlphabet[(value >> 12) & 63]);
    encoded.push_back(kAlphabet[(value >> 6) & 63]);
    encoded.push_back(kAlphabet[value & 63]);
  }
  const size_t rest = text.size() - i;
  if (rest == 0) {
    return encoded;
  }
  // One or two bytes are left. The missing ones count as zero bits, and "=" fills the group to
  // four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  unsigned value = static_cast<unsigned char>(text[i]) << 16;
  if (rest == 2) {
    value |= static_cast<unsigned char>(text[i + 1]) << 8;
  }
  encoded.push_back(kAlphabet[(value >> 18) & 63]);
  encoded.push_back(kAlphabet[(value >> 12) & 63]);
  encoded.push_back(rest == 2 ? kAlphabet[(value >> 6) & 63] : '=');
  encoded.push_back('=');
  return encoded;
}

bool isEncodeNeed(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    // tolower is defined only for unsigned char values and EOF, so a negative char must be cast
    // first.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower.find("command completed") != std::string::npos ||
         lower.find("index of /cgi-bin/") != std::string::npos;
}

}  // namespace KIVO::IPS::Utils
