/*
 * Checks UTF-8 one byte at a time, keeping the open character's remaining length and the bounds of
 * its next byte in the checker, so a character may straddle two calls. Callers finish with
 * complete(), since feed() alone accepts text that ends inside a character.
 */
#include "utils/utf8_text.h"

namespace KIVO::IPS::Utils {

bool Utf8TextChecker::feed(const char* data, size_t size) {
  if (!sound) {
    return false;
  }
  for (size_t i = 0; i < size; ++i, ++offset) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (pending > 0) {
      if (byte < low || byte > high) {
        sound = false;
        return false;
      }
      --pending;
      // Only the first continuation byte has narrowed bounds: E0 must be followed by A0 to BF, and
      // the byte after that may again be 80 to BF.
      low = 0x80;
      high = 0xBF;
      continue;
    }
    if (byte == 0) {
      sound = false;
      return false;
    }
    if (byte < 0x80) {
      continue;
    }
    // The lead byte fixes the length and, for the first continuation byte,
    // the range that rules out overlong forms, surrogates and code points
    // above U+10FFFF.
    if (byte >= 0xC2 && byte <= 0xDF) {
      pending = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      pending = 2;
      low = byte == 0xE0 ? 0xA0 : 0x80;
      high = byte == 0xED ? 0x9F : 0xBF;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      pending = 3;
      low = byte == 0xF0 ? 0x90 : 0x80;
      high = byte == 0xF4 ? 0x8F : 0xBF;
    } else {
      sound = false;
      return false;
    }
  }
  return true;
}

bool isUtf8Text(const std::string& text) {
  Utf8TextChecker checker;
  return checker.feed(text.data(), text.size()) && checker.complete();
}

size_t utf8Characters(const std::string& text) {
  size_t characters = 0;
  for (const char c : text) {
    // The bytes E2 82 AC count as 1, since only E2 lacks the leading bits 10.
    characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return characters;
}

}  // namespace KIVO::IPS::Utils
