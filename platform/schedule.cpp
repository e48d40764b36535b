/*
 * Answers schedule calls by judging their arguments alone; no entry is kept between calls. Each
 * call is recorded first, then a pending forced failure is consumed, and only then is the argument
 * checked, so tests see refused calls too. A null argument returns before the forced-failure step
 * and leaves a pending failure for a later call.
 */
#include "platform/schedule.h"

#include <cstring>
#include <string>

#include "platform/recorder.h"

namespace {

bool inRange(int value, int low, int high) { return value >= low && value <= high; }

// The length of the command line, or -1 when the area holds no terminator.
int commandLength(const char* command) {
  // The search is bounded by the area, so a missing terminator is not read past. A terminator in
  // the last byte gives 1023, the longest length accepted.
  const void* end = std::memchr(command, '\0', KIVO_SCHEDULE_COMMAND_SIZE);
  return end == nullptr ? -1 : static_cast<int>(static_cast<const char*>(end) - command);
}

bool isZero(const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != '\0') {
      return false;
    }
  }
  return true;
}

bool isAcceptable(const KIVOSCHEDULE& entry) {
  // A length above 0 rules out both the empty command (0) and the unterminated one (-1). Each
  // number is checked by itself: a mask of 0, which selects no day, passes.
  return inRange(entry.weekdayMask, 0, 0x7f) && inRange(entry.hour, 0, 23) && inRange(entry.repeatHours, 0, 23) &&
         inRange(entry.lastHour, 0, 23) && inRange(entry.minute, 0, 59) && commandLength(entry.command) > 0 &&
         isZero(entry.reserved, sizeof(entry.reserved));
}

// The command line as recorded: at most the area, whatever its terminator.
std::string commandText(const char* command) {
  const int length = commandLength(command);
  return std::string(command, length < 0 ? KIVO_SCHEDULE_COMMAND_SIZE : length);
}

}  // namespace

extern "C" int KIVOScheduleSet(const KIVOSCHEDULE* entry, int /*flags*/) {
  if (entry == nullptr) {
    kivo::platform::detail::record("KIVOScheduleSet", {});
    return -1;
  }
  kivo::platform::detail::record(
      "KIVOScheduleSet", {std::to_string(entry->weekdayMask), std::to_string(entry->hour),
                          std::to_string(entry->repeatHours), std::to_string(entry->lastHour),
                          std::to_string(entry->minute), commandText(entry->command)});
  if (kivo::platform::detail::shouldFail("KIVOScheduleSet")) {
    return -1;
  }
  return isAcceptable(*entry) ? 0 : -1;
}

extern "C" int KIVOScheduleRemove(const char* command) {
  if (command == nullptr) {
    kivo::platform::detail::record("KIVOScheduleRemove", {});
    return -1;
  }
  kivo::platform::detail::record("KIVOScheduleRemove", {commandText(command)});
  if (kivo::platform::detail::shouldFail("KIVOScheduleRemove")) {
    return -1;
  }
  return commandLength(command) > 0 ? 0 : -1;
}
