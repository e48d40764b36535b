#ifndef KIVO_PLATFORM_STORAGE_H
#define KIVO_PLATFORM_STORAGE_H

// Stand-in for the router's storage SDK: the report of the storage devices
// attached to the router, with their partitions and the shared folders on
// them.
//
// Decisions this stand-in makes where the router's SDK is closed:
// - The report is the JSON file
//   "<KIVOZEB_ROOT>/var/run/kivo-platform/storage.json", handed out as it
//   stands: {"devices": [{"has_running_systemdb": bool, "partitions":
//   [{"status": "normal", "share_name": "..."}, ...]}, ...]}. An absent or
//   unparsable file is a failure.
// - Calls are recorded as "Storage::GetExternalStorageInfo" and can be
//   failed on purpose (see platform/platform_testing.h).

#include <json/json.h>

namespace SDK::Storage {

/// Fills `info` with the storage report. False on failure (`info` is then
/// left as it was).
bool GetExternalStorageInfo(Json::Value& info);

}  // namespace SDK::Storage

#endif
