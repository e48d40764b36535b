#ifndef KIVOZEB_UTILS_USER_DATA_COLLECTOR_H
#define KIVOZEB_UTILS_USER_DATA_COLLECTOR_H

#include <json/json.h>

#include "utils/error.h"

namespace KIVO::IPS::Utils {

/// Assembles the package's usage-data document, one JSON object, member by
/// member: each collect operation adds or replaces its own members and
/// reports success. The search log, the counters and the UI settings come
/// through UDCCounter, so they are empty or null unless the router's owner
/// agreed to usage-data collection.
///
/// Members: "ips_db_size", "device_size" (collectDeviceInfo); "lan_count"
/// (collectLanCounts); "enable_sensor", "enable_prevention",
/// "interface_list", "enable_auto_export_events_during_postupgrade"
/// (collectSensorConfig); "auto_update", "use_code" (collectUpdaterConfig);
/// "signatures" (collectRules); "events" (collectEvents, then
/// collectEventStatistics adds to it); "keyword_info_array"
/// (collectKeywordInfo); the nine usage counters (collectUdcCounts);
/// "wizard_settings" (collectWizardSettings). A member missing from its
/// source is null.
///
/// Failures return false with one error line logged and, where named,
/// code 117; members set before stay. Nothing is thrown.
class UserDataCollector : public Error {
 public:
  UserDataCollector() = default;
  ~UserDataCollector() override = default;

  /// The document (null until a member is set).
  Json::Value& getUserData() { return user_data; }

  /// The two sizes the storage script prints (each passed through single
  /// precision). "Failed to get device info", 117.
  bool collectDeviceInfo();
  /// The number of interface names the LAN tool prints. 117 when the tool
  /// does not start or fails.
  bool collectLanCounts();
  bool collectSensorConfig();
  bool collectUpdaterConfig();
  /// "signatures": {"disable": classtypes switched off, in name order, and
  /// the empty "enablesid", "disablesid", "alertsid", "dropsid"}. False
  /// without the member when the ruleset's sid-msg.map cannot be opened;
  /// false with empty lists when the classtype settings cannot be read.
  bool collectRules();
  /// Replaces "events" with {"signatures": [], "priority": {"high": 0,
  /// "medium": 0, "low": 0}, "total": 0}; false when the database cannot be
  /// reached.
  bool collectEvents();
  bool collectEventsBySignatureLastMonth();
  bool collectEventsByLevelLastMonth();
  /// The search log. Its failure is logged without a code.
  bool collectKeywordInfo();
  /// The nine counters, then resets them, the search log and the UI's
  /// statistics view counters.
  bool collectUdcCounts();
  bool collectWizardSettings();
  /// Fourteen statistics view settings of the UI into "events".
  bool collectEventStatistics();

  /// Runs the storage script and reads its two numbers, the first for
  /// `dbSize`, the second for `deviceSize` (one number: both). False when
  /// the script does not start, exits with a status other than 0, or does
  /// not print a number first.
  bool getStorageInfo(float& dbSize, float& deviceSize);

 private:
  bool fail(const char* what, bool withCode = true);

  Json::Value user_data;
};

}  // namespace KIVO::IPS::Utils

#endif
