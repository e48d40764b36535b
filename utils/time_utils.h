#ifndef KIVOZEB_UTILS_TIME_UTILS_H
#define KIVOZEB_UTILS_TIME_UTILS_H

#include <string>

// Times are UNIX seconds. Text forms are in the process's local time zone
// (the TZ variable or the system's zone), default format kDefaultDateFormat.
namespace KIVO::IPS::Utils {

inline constexpr char kDefaultDateFormat[] = "%Y-%m-%d %H:%M:%S";

/// `time` as local time, formatted with strftime (at most 1023 characters).
std::string dateToStr(const std::string& format, const long& time);
/// dateToStr with the default format.
std::string dateToStr(const long& time);

/// Parses local-time `text` with strptime and `format` and stores its UNIX
/// time in `time`; fields the format does not set are 0, and whether
/// daylight saving applies is decided by the C library for that date.
/// Returns 0 on success; on a text that does not match, logs and returns -1
/// with `time` unchanged.
int strToDate(const std::string& format, const std::string& text, long& time);
/// strToDate with the default format.
int strToDate(const std::string& text, long& time);

/// The current local time as text in `format` / the default format.
std::string getNowTimestamp(const std::string& format);
std::string getNowTimestamp();

/// The local zone's standard offset east of UTC in seconds at `at` (UNIX
/// seconds): daylight saving is not included, so a zone at UTC+1 gives 3600
/// in winter and in summer.
long getTimeZoneOffset(long at);
/// getTimeZoneOffset at the current time.
long getTimeZoneOffset();

/// Dotted text of an address in integer form (a<<24 | b<<16 | c<<8 | d);
/// 0 (no address) gives "".
std::string intToIPv4(unsigned long value);
/// Integer form of dotted text: each of the four parts read as a base-10
/// number (strtol) without range check, so callers validate first
/// (isValidIPv4). Never throws: a text without exactly four parts, or a
/// failed list call, is logged and gives 0 (also the form of "no address").
unsigned long ipv4ToInt(const std::string& text);

/// True for exactly four dot-separated decimal parts, each 0 to 255, made of
/// digits only (no blank, sign or empty part). A part with a leading zero
/// ("01") is refused: some tools read it as octal, so its meaning is not
/// clear; "0" itself is accepted.
bool isValidIPv4(const std::string& text);
/// True for six two-digit hexadecimal pairs (either case) separated by
/// colons, e.g. "aa:bb:cc:00:11:22", and nothing else.
bool isValidMac(const std::string& text);
/// The one stored form of a MAC: a text isValidMac accepts, in lower case
/// ("AA:bb:00:11:22:33" gives "aa:bb:00:11:22:33"); "" for any other text.
std::string canonicalMac(const std::string& text);

/// The environment variable that, set to decimal UNIX seconds, fixes the
/// current time that currentTime() reports. Unset or empty in production;
/// tests set it where "now" decides a result.
inline constexpr char kNowEnv[] = "KIVOZEB_NOW";
/// The current UNIX time: the value of KIVOZEB_NOW when it holds a decimal
/// number (read at each call), else time(nullptr).
long currentTime();

/// The router's time zone settings. Static functions only.
class TimeUtils {
 public:
  /// The value of "ZONE" in the router's clock settings file. Throws
  /// IPSSystemException "Failed to get timezone from <path>" when the key is
  /// absent or the file cannot be read.
  static std::string getTimezone();
  /// The first blank-separated word of the zone table entry keyed by the
  /// last "/"-separated piece of `zone`. Throws IPSSystemException: "Unknown
  /// timezone: <zone>" when the name has no piece, "Failed to get timezone
  /// from <path>" when the table cannot be read, "Uknown buffer data:
  /// <value>" when the entry is absent or empty. A value that starts with a
  /// blank gives "".
  static std::string transGMTFormat(const std::string& zone);
};

/// Start of a look-back window. Static functions only.
class TimestampUtils {
 public:
  /// The lower time bound of a window of `days` days ending now.
  ///
  /// The event writer stores each event's instant as UNIX seconds (ts_epoch),
  /// whatever the zone the event's time text was written in, and event
  /// filters compare that column. The bound is therefore plain UNIX time,
  /// now - days * 86400 (computed in 64 bits), with no zone offset or
  /// daylight-saving shift: the window is exactly days * 86400 seconds of
  /// event time in every zone and across a daylight-saving change (where it
  /// spans a change, its local wall-clock start is an hour off the current
  /// wall-clock time of day).
  static long getBeginTimestamp(unsigned int days);
  /// The same for a window ending at `now` (UNIX seconds).
  static long getBeginTimestamp(unsigned int days, long now);
};

}  // namespace KIVO::IPS::Utils

#endif
