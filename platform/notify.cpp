/*
 * Turns a notification request into a flat list of texts and hands it to the recorder; nothing is
 * delivered. Null texts become "", so the first three arguments keep their positions and the
 * substitutions follow from the fourth on.
 */
#include "platform/notify.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/klibc.h"
#include "platform/recorder.h"

namespace {

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// The substitutions of a request, "key=value" in key order.
void appendEntries(void* params, std::vector<std::string>& args) {
  // The cast is unchecked, so a non-null params must point to a string hash.
  auto* hash = static_cast<PKLIBSZHASH>(params);
  PKLIBSZLIST keys = KLIBCSzListAlloc(16);
  if (keys == nullptr) {
    return;
  }
  // The call gets the address of keys, so later reads and the free must go through keys, not an
  // earlier copy.
  if (KLIBCSzHashEnumKey(hash, &keys) >= 0) {
    for (int i = 0; i < keys->nItem; ++i) {
      const char* key = KLIBCSzListGet(keys, i);
      args.push_back(std::string(orEmpty(key)) + "=" + orEmpty(KLIBCSzHashGetValue(hash, key)));
    }
  }
  KLIBCSzListFree(keys);
}

}  // namespace

extern "C" int KIVOSysNotifySendNotificationCustomized(const char* tag, const char* textFolder,
                                                       const char* filterSettings, void* params,
                                                       int /*flags*/) {
  std::vector<std::string> args{orEmpty(tag), orEmpty(textFolder), orEmpty(filterSettings)};
  if (params != nullptr) {
    appendEntries(params, args);
  }
  // Recorded before shouldFail, so a request that is forced to fail still appears.
  kivo::platform::detail::record("KIVOSysNotifySendNotificationCustomized", std::move(args));
  if (kivo::platform::detail::shouldFail("KIVOSysNotifySendNotificationCustomized")) {
    return -1;
  }
  return 0;
}
