#ifndef KIVO_PLATFORM_SCHEDULE_H
#define KIVO_PLATFORM_SCHEDULE_H

// Stand-in for the router's schedule service: entries that run a command
// line at set times of the week. An entry is identified by its command line.
//
// Decisions this stand-in makes where the router's service is closed:
// - The record layout below. An entry runs at hour:minute on every weekday
//   whose bit is set; with repeatHours n > 0 it runs again every n hours
//   until lastHour. Callers zero the whole record before filling it.
// - The service refuses (result -1) a null record, a weekday mask above
//   0x7f, an hour, repeat or last hour outside 0 to 23, a minute outside 0
//   to 59, an empty command line or one that fills the whole area without
//   an end, and a record whose reserved bytes are not zero.
// - Setting an entry whose command line is already scheduled replaces it;
//   removing a command line that is not scheduled succeeds. The stand-in
//   keeps no table of its own: it checks and records each call (see
//   platform/platform_testing.h), recording KIVOScheduleSet as the mask,
//   hour, repeatHours, lastHour, minute and command line (decimal text),
//   and KIVOScheduleRemove as the command line.
// - A test may force either call to fail (result -1).

extern "C" {

enum { KIVO_SCHEDULE_COMMAND_SIZE = 1024 };

typedef struct KIVOSCHEDULE {
  int weekdayMask;  // bit n for weekday n, 0 (Sunday) to 6 (Saturday)
  int hour;         // 0 to 23
  int repeatHours;  // 0: once on each selected day
  int lastHour;     // the last hour at which a repeat may start
  int minute;       // 0 to 59
  char command[KIVO_SCHEDULE_COMMAND_SIZE];  // NUL-terminated command line
  char reserved[64];                         // zero
} KIVOSCHEDULE;

/// Installs or replaces the entry of `entry->command`. flags: 0. Returns 0
/// on success, < 0 when the record is refused or the service fails.
int KIVOScheduleSet(const KIVOSCHEDULE* entry, int flags);

/// Removes the entry whose command line is `command` (NUL-terminated within
/// KIVO_SCHEDULE_COMMAND_SIZE bytes). Returns 0 on success (also when no
/// such entry exists), < 0 for a null or empty command line or when the
/// service fails.
int KIVOScheduleRemove(const char* command);

}

#endif
