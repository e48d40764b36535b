#ifndef KIVOZEB_UTILS_UDC_COUNTER_H
#define KIVOZEB_UTILS_UDC_COUNTER_H

#include <json/json.h>

#include <string>

#include "config/config_base.h"

namespace KIVO::IPS {

/// Usage counters, kept only while the router's owner has agreed to
/// usage-data collection ("join_user_data_collect" of "/etc/kivoinfo.conf"
/// beginning with "yes", read once by the constructor).
///
/// The counters file "udc_counter" holds nine integer keys (default 0):
/// signature_change_count, event_detail_get_count, rule_change_count,
/// list_rules_count, signature_reset_count, db_log_clear_count,
/// search_times_count, signature_count, event/overview_count. The search log
/// "udc_event.json" holds {"keyword_info_array": [entry, ...]}, one entry per
/// recorded search. The administrator's UI settings file is a JSON object
/// whose member "KIVO.NUV.ZEB.Application" holds the package's statistics
/// view counters.
///
/// Every file is written whole to a temporary file that is renamed over it,
/// so a reader sees the old file or the new one, never a part. Failures
/// return false with one line logged; nothing is thrown.
class UDCCounter : public ConfigBase {
 public:
  UDCCounter();
  ~UDCCounter() override = default;

  /// The nine counters at 0.
  bool getFromDefaultValue(Json::Value& value) override;

  /// Adds 1 to the counter `key` (a count at the largest int stays there).
  /// With collection off: true, nothing changes. A key outside the nine, or
  /// a failed read or write of the counters file: false with code 117.
  bool addCounter(const std::string& key);
  /// Sets the nine counters to 0 (also with collection off), then, with
  /// collection on, empties the search log and sets the six statistics view
  /// counters of the UI settings to 0 (creating the package's member when
  /// absent, keeping every other member). Stops at the first failing step
  /// with code 117; the steps before stay done.
  bool resetCounter();
  /// Appends one search to the search log and adds 1 to
  /// "search_times_count" (whose failure is only logged). A search without
  /// any condition (no keyword, no address, no date, and a severity
  /// selection of three or none) is not recorded. With collection off: true,
  /// nothing changes. False when the log cannot be read (a missing log is an
  /// empty one) or written; the log is then left as it was.
  bool recordKeywordInfo(const Json::Value& keywords, const std::string& srcIp, const std::string& dstIp,
                         int fromDate, int toDate, const Json::Value& severities);

  /// The search log; an absent file gives an empty log.
  bool getKeywordInfo(Json::Value& info);
  bool setKeywordInfo(const Json::Value& info);
  /// The administrator's UI settings.
  bool getUserSettings(Json::Value& settings);
  bool setUserSettings(const Json::Value& settings);

  /// Reads the JSON file at `path` (as the system names it; resolved here).
  /// With collection off `value` becomes {"keyword_info_array": []} without
  /// any read. False when the file cannot be opened or does not parse.
  bool read(const std::string& path, Json::Value& value);
  /// Writes `value` as one line of compact JSON to `path` (as the system
  /// names it) through a temporary file renamed into place. With collection
  /// off: true, nothing written.
  bool write(const std::string& path, const Json::Value& value);

  /// Whether collection was agreed to when this object was made.
  bool isEnabled() const { return enabled; }

 private:
  bool enabled = false;
};

}  // namespace KIVO::IPS

#endif
