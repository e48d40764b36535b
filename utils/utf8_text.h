#ifndef KIVOZEB_UTILS_UTF8_TEXT_H
#define KIVOZEB_UTILS_UTF8_TEXT_H

#include <cstddef>
#include <string>

namespace KIVO::IPS::Utils {

/// Checks text for what the database (encoding UTF8) and the engine accept:
/// well-formed UTF-8 (no overlong form, no surrogate, nothing above
/// U+10FFFF) without a NUL byte. Fed in pieces of any size, so that a file
/// is checked without holding it whole; a character split between two
/// pieces is checked across them.
class Utf8TextChecker {
 public:
  /// Checks the next bytes. False from the first bad byte on (and for every
  /// later call).
  bool feed(const char* data, size_t size);
  /// True when everything fed was sound and no character is left open.
  bool complete() const { return sound && pending == 0; }
  /// Offset of the first bad byte from the start of everything fed (once
  /// feed() returned false).
  size_t badOffset() const { return offset; }

 private:
  bool sound = true;
  int pending = 0;           // continuation bytes still expected
  unsigned char low = 0x80;  // bounds of the next continuation byte
  unsigned char high = 0xBF;
  size_t offset = 0;  // bytes accepted so far
};

/// True when `text` is well-formed UTF-8 without a NUL byte.
bool isUtf8Text(const std::string& text);

/// Characters of UTF-8 text as the database counts them: every byte that
/// is not a continuation byte starts one.
size_t utf8Characters(const std::string& text);

}  // namespace KIVO::IPS::Utils

#endif
