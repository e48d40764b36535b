#ifndef KIVOZEB_UTILS_STRING_UTILS_H
#define KIVOZEB_UTILS_STRING_UTILS_H

#include <set>
#include <string>
#include <vector>

namespace KIVO::IPS::Utils {

/// Stateless text helpers.
class StringUtils {
 public:
  /// printf-style formatting into a string. Throws std::runtime_error
  /// "Failed to vsnprintf" on a formatting error.
  static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  /// The text without leading and trailing spaces (tabs and line ends stay).
  static std::string trim(const std::string& text);
  /// The pieces between separators, as a line reader with the separator as
  /// line end reads them: adjacent separators give an empty piece, a final
  /// separator adds none, an empty text gives no piece.
  static std::vector<std::string> split(const std::string& text, char separator);
  /// Every occurrence of `from` replaced by `to`, left to right, never
  /// searching replaced text again. An empty `from` returns the text as is.
  static std::string replace(const std::string& text, const std::string& from, const std::string& to);
  /// "true"/"yes" true, "false"/"no" false (exact); any other text logs and
  /// throws IPSParamException "Invalid value to cast to bool".
  static bool toBool(const std::string& text);
  /// "true" or "false".
  static std::string toString(bool value);

  /// The body of an SQL string literal for a server that reads backslash
  /// escapes: backslashes doubled, then each quote written as a backslash
  /// and a quote. The caller writes the surrounding quotes.
  static std::string escapeSqlLiteral(const std::string& text);
  /// The body of a LIKE pattern literal that matches `text` literally: "%",
  /// "_" and the backslash are escaped for LIKE, then the result is escaped
  /// as a literal (escapeSqlLiteral).
  static std::string escapeSqlLike(const std::string& text);
};

/// The elements joined by the separator, in the container's order.
template <typename Container>
std::string toString(const Container& container, char separator);
template <>
std::string toString<std::set<std::string>>(const std::set<std::string>& container, char separator);

/// The pieces of the text (read as StringUtils::split reads them) inserted
/// into a container.
template <typename Container>
Container toContainer(const std::string& text, char separator);
template <>
std::set<std::string> toContainer<std::set<std::string>>(const std::string& text, char separator);

/// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encode64(const std::string& text);
/// True when the lower-cased text holds "command completed" or
/// "index of /cgi-bin/": such a text travels Base64-encoded.
bool isEncodeNeed(const std::string& text);

}  // namespace KIVO::IPS::Utils

#endif
