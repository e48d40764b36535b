/*
 * Converts between UNIX seconds and local-time text, between IPv4 addresses and integers, and
 * checks and normalises MAC addresses; it also reads time zone settings and computes the start of
 * look-back windows. The current-time text and the default look-back window take "now" from
 * currentTime(), so the environment override reaches both. The address converters signal failure
 * by 0 or an empty string, the zone readers by exceptions. Validation is separate from
 * ipv4ToInt(), so callers run isValidIPv4() first.
 */
#include "utils/time_utils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/klibc.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/string_utils.h"

namespace KIVO::IPS::Utils {
namespace {

constexpr int kBufferSize = 1024;
constexpr long kSecondsPerDay = 86400;

// True when `part` is a decimal number 0-255 without sign, blank or
// leading zero.
bool isOctet(const std::string& part) {
  // The length limit comes first so that the conversion at the end sees one to three digits and
  // can neither throw nor overflow; "256" gets that far and fails the range test.
  if (part.empty() || part.size() > 3) {
    return false;
  }
  for (const char c : part) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  if (part.size() > 1 && part[0] == '0') {
    return false;
  }
  return std::stoi(part) <= 255;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string dateToStr(const std::string& format, const long& time) {
  const time_t value = static_cast<time_t>(time);
  struct tm local;
  std::memset(&local, 0, sizeof(local));
  localtime_r(&value, &local);
  char buffer[kBufferSize];
  std::memset(buffer, 0, sizeof(buffer));
  strftime(buffer, sizeof(buffer), format.c_str(), &local);
  return buffer;
}

std::string dateToStr(const long& time) { return dateToStr(kDefaultDateFormat, time); }

int strToDate(const std::string& format, const std::string& text, long& time) {
  struct tm local;
  std::memset(&local, 0, sizeof(local));
  if (strptime(text.c_str(), format.c_str(), &local) == nullptr) {
    KIVO_LOG_ERR("Failed to parse [%s]", text.c_str());
    return -1;
  }
  // Whether the text names a daylight-saving time is a property of the
  // date, so the C library decides; a fixed 0 would put summer texts an
  // hour late.
  local.tm_isdst = -1;
  // Reached only after a successful parse, which is what leaves the caller's value untouched on a
  // mismatch.
  time = static_cast<long>(mktime(&local));
  return 0;
}

int strToDate(const std::string& text, long& time) { return strToDate(kDefaultDateFormat, text, time); }

std::string getNowTimestamp(const std::string& format) { return dateToStr(format, currentTime()); }

std::string getNowTimestamp() { return getNowTimestamp(kDefaultDateFormat); }

// Turns the same instant into local and UTC fields and reads both back as local time. For a UTC+1
// zone in summer, 12:00 UTC has local fields 14:00 with daylight saving, which map back to 12:00
// UTC; the UTC fields, read as 12:00 standard time, map to 11:00 UTC. The difference is 3600.
long getTimeZoneOffset(long at) {
  const time_t now = static_cast<time_t>(at);
  struct tm local;
  struct tm utc;
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  // The UTC fields carry tm_isdst 0, so mktime reads them as local standard
  // time: the difference is the standard offset, without daylight saving.
  return static_cast<long>(difftime(mktime(&local), mktime(&utc)));
}

long getTimeZoneOffset() { return getTimeZoneOffset(static_cast<long>(::time(nullptr))); }

std::string intToIPv4(unsigned long value) {
  if (value == 0) {
    return "";
  }
  return StringUtils::format("%d.%d.%d.%d", static_cast<int>((value >> 24) & 255), static_cast<int>((value >> 16) & 255),
                             static_cast<int>((value >> 8) & 255), static_cast<int>(value & 255));
}

unsigned long ipv4ToInt(const std::string& text) {
  // Once allocated, the list must be freed on each way out, including the two error returns below.
  PKLIBSZLIST list = KLIBCSzListAlloc(1024);
  if (list == nullptr) {
    KIVO_LOG_ERR("KLIBCSzListAlloc failed [0x%04X %s:%d]", KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return 0;
  }
  if (KLIBCStrSep(text.c_str(), ".", &list) < 0) {
    KIVO_LOG_ERR("KLIBCStrSep failed [0x%04X %s:%d]", KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    KLIBCSzListFree(list);
    return 0;
  }
  if (list->nItem != 4) {
    KIVO_LOG_ERR("Wrong IPv4 format: %s", text.c_str());
    KLIBCSzListFree(list);
    return 0;
  }
  unsigned long value = 0;
  for (int i = 0; i < 4; ++i) {
    const char* part = KLIBCSzListGet(list, i);
    const long number = part != nullptr ? std::strtol(part, nullptr, 10) : 0;
    value += static_cast<unsigned long>(number) << (8 * (3 - i));
  }
  KLIBCSzListFree(list);
  return value;
}

bool isValidIPv4(const std::string& text) {
  // split() drops a trailing empty piece, so a final dot is checked here.
  if (text.empty() || text.back() == '.') {
    return false;
  }
  const std::vector<std::string> parts = StringUtils::split(text, '.');
  if (parts.size() != 4) {
    return false;
  }
  for (const std::string& part : parts) {
    if (!isOctet(part)) {
      return false;
    }
  }
  return true;
}

bool isValidMac(const std::string& text) {
  // Twelve digits and five colons make 17; the fixed length also means the loop need not check for
  // missing pairs.
  if (text.size() != 17) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // Places 2, 5, 8, 11 and 14 must hold the colon, all others a hexadecimal digit.
    const bool separatorPlace = i % 3 == 2;
    if (separatorPlace ? text[i] != ':' : !isHexDigit(text[i])) {
      return false;
    }
  }
  return true;
}

// Validates before lowering, so two spellings of one address that differ only in case compare
// equal afterwards.
std::string canonicalMac(const std::string& text) {
  if (!isValidMac(text)) {
    return "";
  }
  std::string lower = text;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

long currentTime() {
  const char* fixed = std::getenv(kNowEnv);
  if (fixed != nullptr && *fixed != '\0') {
    char* end = nullptr;
    // strtol does not clear errno, so an old error would make a good value look out of range.
    errno = 0;
    const long value = std::strtol(fixed, &end, 10);
    // Accepts the text only when it is in range, has digits and is used up to its end; "12x" falls
    // through to the system clock.
    if (errno == 0 && end != fixed && *end == '\0') {
      return value;
    }
  }
  return static_cast<long>(::time(nullptr));
}

std::string TimeUtils::getTimezone() {
  const std::string path = resolvePath(Paths::kSysconfigClock);
  char buffer[kBufferSize];
  std::memset(buffer, 0, sizeof(buffer));
  // A result of 0 is refused as well as a negative one, unlike the table lookup in
  // transGMTFormat().
  if (KLIBCFileGetKeyValue(path.c_str(), "ZONE", buffer, sizeof(buffer), 0) < 1) {
    throw IPSSystemException(StringUtils::format("Failed to get timezone from %s", path.c_str()));
  }
  return buffer;
}

std::string TimeUtils::transGMTFormat(const std::string& zone) {
  // The last piece is the lookup key: "Asia/Taipei" is looked up as "Taipei", and a name without a
  // slash as itself.
  const std::vector<std::string> pieces = StringUtils::split(zone, '/');
  if (pieces.empty()) {
    throw IPSSystemException(StringUtils::format("Unknown timezone: %s", zone.c_str()));
  }
  const std::string path = resolvePath(Paths::kTzTable);
  char buffer[kBufferSize];
  std::memset(buffer, 0, sizeof(buffer));
  // Only a negative result throws here. With 0 the code goes on, and a buffer still zeroed splits
  // into no words, which raises the other exception below.
  if (KLIBCFileGetKeyValue(path.c_str(), pieces.back().c_str(), buffer, sizeof(buffer), 0) < 0) {
    throw IPSSystemException(StringUtils::format("Failed to get timezone from %s", path.c_str()));
  }
  const std::vector<std::string> words = StringUtils::split(buffer, ' ');
  if (words.empty()) {
    throw IPSSystemException(StringUtils::format("Uknown buffer data: %s", buffer));
  }
  return words.front();
}

long TimestampUtils::getBeginTimestamp(unsigned int days) {
  return getBeginTimestamp(days, currentTime());
}

long TimestampUtils::getBeginTimestamp(unsigned int days, long now) {
  // With now = 1000000 and 7 days the bound is 1000000 - 604800 = 395200; 0 days gives now itself.
  return now - static_cast<long>(days) * kSecondsPerDay;
}

}  // namespace KIVO::IPS::Utils
