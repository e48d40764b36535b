#ifndef KIVO_PLATFORM_NOTIFY_H
#define KIVO_PLATFORM_NOTIFY_H

// Stand-in for the router's notification service. The stand-in records the
// request (see platform_testing.h) and accepts it.

extern "C" {

/// Hands a tagged notification to the service: its texts come from
/// textFolder, its per-user filter from filterSettings. 0 when accepted.
int KIVOSysNotifySendNotificationCustomized(const char* tag, const char* textFolder,
                                            const char* filterSettings, void* params, int flags);

}

#endif
