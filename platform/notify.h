#ifndef KIVO_PLATFORM_NOTIFY_H
#define KIVO_PLATFORM_NOTIFY_H

// Stand-in for the router's notification service. The stand-in records the
// request (see platform_testing.h) and accepts it.
//
// Decisions this stand-in makes where the router's service is closed:
// - Each call is recorded as "KIVOSysNotifySendNotificationCustomized" with
//   the tag, the text folder and the filter settings path (null as ""),
//   then, when params is a string hash of the system library (klibc.h),
//   one "key=value" argument per entry in key order; flags are not
//   recorded.
// - The result is 0 (accepted), or -1 when a test forced a failure.

extern "C" {

/// Hands a tagged notification to the service: its texts come from
/// textFolder, its per-user filter from filterSettings. 0 when accepted.
int KIVOSysNotifySendNotificationCustomized(const char* tag, const char* textFolder,
                                            const char* filterSettings, void* params, int flags);

}

#endif
