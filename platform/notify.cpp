#include "platform/notify.h"

#include "platform/recorder.h"

namespace {

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

extern "C" int KIVOSysNotifySendNotificationCustomized(const char* tag, const char* textFolder,
                                                       const char* filterSettings, void* /*params*/,
                                                       int /*flags*/) {
  kivo::platform::detail::record("KIVOSysNotifySendNotificationCustomized",
                                 {orEmpty(tag), orEmpty(textFolder), orEmpty(filterSettings)});
  if (kivo::platform::detail::shouldFail("KIVOSysNotifySendNotificationCustomized")) {
    return -1;
  }
  return 0;
}
