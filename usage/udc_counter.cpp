/*
 * Counts usage events and logs searches while the collection setting, read once at construction,
 * is on. The counters pass through the inherited get() and set(), driven by the key table; the
 * search log and the user settings are JSON documents that pass through read() and write(), which
 * carry their own check of the setting. Changes follow one pattern: load the whole document, alter
 * it in memory, store it whole. A recorded search goes into the log first and into its counter
 * second.
 */
#include "usage/udc_counter.h"

#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "platform/klibc.h"
#include "utils/file_utils.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace KIVO::IPS {
namespace {

// The row with the null name ends the table: the loops below stop there, so a new counter belongs
// above it.
constexpr ConfigKey kCounterKeys[] = {
    {"signature_change_count", Json::intValue, SEPARATOR_EQUAL},
    {"event_detail_get_count", Json::intValue, SEPARATOR_EQUAL},
    {"rule_change_count", Json::intValue, SEPARATOR_EQUAL},
    {"list_rules_count", Json::intValue, SEPARATOR_EQUAL},
    {"signature_reset_count", Json::intValue, SEPARATOR_EQUAL},
    {"db_log_clear_count", Json::intValue, SEPARATOR_EQUAL},
    {"search_times_count", Json::intValue, SEPARATOR_EQUAL},
    {"signature_count", Json::intValue, SEPARATOR_EQUAL},
    {"event/overview_count", Json::intValue, SEPARATOR_EQUAL},
    {nullptr, Json::nullValue, SEPARATOR_EQUAL},
};

constexpr char kApplicationSection[] = "KIVO.NUV.ZEB.Application";
constexpr const char* kStatisticCounters[] = {
    "statistic_ip_src_show_all_count",     "statistic_ip_dst_show_all_count",
    "statistic_class_name_show_all_count", "statistic_country_src_show_all_count",
    "statistic_botnet_ip_src_show_all_count", "statistic_botnet_ip_dst_show_all_count",
};

constexpr int kBufferSize = 1024;

bool isCounterKey(const std::string& key) {
  for (const ConfigKey* row = kCounterKeys; row->name != nullptr; ++row) {
    if (key == row->name) {
      return true;
    }
  }
  return false;
}

Json::Value emptyKeywordLog() {
  Json::Value log(Json::objectValue);
  log["keyword_info_array"] = Json::Value(Json::arrayValue);
  return log;
}

}  // namespace

UDCCounter::UDCCounter() : ConfigBase(Paths::kUdcCounter, kCounterKeys, false, false) {
  char buffer[kBufferSize];
  std::memset(buffer, 0, sizeof(buffer));
  const std::string path = Utils::resolvePath(Paths::kKivoInfoConf);
  // When the setting cannot be read, enabled keeps its initial false, so an unreadable file means
  // no collection.
  if (KLIBCFileGetKeyValue(path.c_str(), "join_user_data_collect", buffer, sizeof(buffer), 0) == -1) {
    KIVO_LOG_ERR("Failed to read udc status");
    return;
  }
  // Compares three characters and respects case: "yes" and "yes1" switch collection on, "YES" does
  // not.
  enabled = std::strncmp(buffer, "yes", 3) == 0;
}

bool UDCCounter::getFromDefaultValue(Json::Value& value) {
  for (const ConfigKey* row = kCounterKeys; row->name != nullptr; ++row) {
    value[row->name] = 0;
  }
  return true;
}

// The text is parsed into a separate value and swapped in only at the end, so on failure the
// caller's value is left as it was.
bool UDCCounter::read(const std::string& path, Json::Value& value) {
  if (!enabled) {
    value = emptyKeywordLog();
    return true;
  }
  const std::string resolved = Utils::resolvePath(path);
  std::string text;
  if (!Utils::FileUtils::ReadContent(resolved, text)) {
    KIVO_LOG_ERR("Failed to open [%s] file", resolved.c_str());
    return false;
  }
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
      KIVO_LOG_ERR("Failed to parse [%s]", errors.c_str());
      return false;
    }
  } catch (const std::exception& e) {
    // The reader throws rather than answers for text nested deeper than it
    // reads; that file is as unreadable as a broken one.
    KIVO_LOG_ERR("Failed to parse [%s]", e.what());
    return false;
  }
  value.swap(parsed);
  return true;
}

bool UDCCounter::write(const std::string& path, const Json::Value& value) {
  // Answers true because skipping the write is the intended result; a caller cannot tell from it
  // that a file was stored.
  if (!enabled) {
    return true;
  }
  const std::string resolved = Utils::resolvePath(path);
  try {
    Utils::AtomicFile file(resolved);
    file.append(Json::FastWriter().write(value));
    file.commit();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to open [%s] file", resolved.c_str());
    KIVO_LOG_ERR("%s", e.what());
    return false;
  }
  return true;
}

bool UDCCounter::getKeywordInfo(Json::Value& info) {
  // Tested before read(), which reports a file it cannot open as a failure; this way the first
  // recorded search starts from an empty log.
  if (KLIBCFileExist(Utils::resolvePath(Paths::kUdcEventJson).c_str()) != 0) {
    return read(Paths::kUdcEventJson, info);
  }
  info = emptyKeywordLog();
  return true;
}

bool UDCCounter::setKeywordInfo(const Json::Value& info) { return write(Paths::kUdcEventJson, info); }

bool UDCCounter::getUserSettings(Json::Value& settings) { return read(Paths::kAdminUserSettings, settings); }

bool UDCCounter::setUserSettings(const Json::Value& settings) { return write(Paths::kAdminUserSettings, settings); }

bool UDCCounter::addCounter(const std::string& key) {
  if (!enabled) {
    return true;
  }
  Json::Value values;
  if (!get(values)) {
    KIVO_LOG_ERR("Fail to get udc counter");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  // The values also carry "config_exist", which is no counter.
  if (!isCounterKey(key) || !values.isMember(key)) {
    KIVO_LOG_ERR("Undefined udc counter key [%s]", key.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  // A count at the largest int stays there rather than wrap to a negative.
  const int count = values[key].asInt();
  // With a 32-bit int, 2147483646 becomes 2147483647, and the next call stores 2147483647 again.
  values[key] = count < std::numeric_limits<int>::max() ? count + 1 : count;
  if (!set(values)) {
    KIVO_LOG_ERR("Fail to set udc counter");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

// The setting is not checked here, so the counters are zeroed in either case. With collection off
// the later steps still run but leave the files alone: setKeywordInfo() writes nothing,
// getUserSettings() yields the empty search log in place of the settings, the statistics section
// is added to that value in memory, and setUserSettings() drops it.
bool UDCCounter::resetCounter() {
  Json::Value zeros;
  getFromDefaultValue(zeros);
  if (!set(zeros)) {
    KIVO_LOG_ERR("Failed to reset udc counter");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  if (!setKeywordInfo(emptyKeywordLog())) {
    KIVO_LOG_ERR("Failed to reset keyword info");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  Json::Value settings;
  if (!getUserSettings(settings)) {
    KIVO_LOG_ERR("Failed to reset counters in the user settings");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  bool written = false;
  try {
    // Indexing creates an absent section as null, and the first counter assigned turns it into an
    // object. On a document such as an array it throws, and written stays false for the check
    // after the catch.
    Json::Value& section = settings[kApplicationSection];
    for (const char* counter : kStatisticCounters) {
      section[counter] = 0;
    }
    written = setUserSettings(settings);
  } catch (const std::exception& e) {
    // A settings document that is not an object has no section to reset.
    KIVO_LOG_ERR("%s", e.what());
  }
  if (!written) {
    KIVO_LOG_ERR("Failed to reset counters in the user settings");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

bool UDCCounter::recordKeywordInfo(const Json::Value& keywords, const std::string& srcIp, const std::string& dstIp,
                                   int fromDate, int toDate, const Json::Value& severities) {
  if (!enabled) {
    return true;
  }
  // A value that is not an array counts as zero entries. A severity count other than 0 or 3 is a
  // condition by itself: a search with two severities and nothing else is recorded.
  const Json::ArrayIndex keywordCount = keywords.isArray() ? keywords.size() : 0;
  const Json::ArrayIndex severityCount = severities.isArray() ? severities.size() : 0;
  if (keywordCount == 0 && srcIp.empty() && dstIp.empty() && fromDate == 0 && toDate == 0 &&
      (severityCount == 3 || severityCount == 0)) {
    return true;
  }
  Json::Value entry(Json::objectValue);
  entry["global_keyword_count"] = Json::UInt(keywordCount);
  entry["global_keyword_value"] = Json::Value(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < keywordCount; ++i) {
    entry["global_keyword_value"].append(keywords[i]);
  }
  // Keywords are stored as given, but of the addresses and dates the entry keeps only whether each
  // was set.
  entry["use_local_srcip"] = !srcIp.empty();
  entry["use_local_dstip"] = !dstIp.empty();
  entry["use_local_from_date"] = fromDate != 0;
  entry["use_local_to_date"] = toDate != 0;
  entry["use_local_severity"] = severityCount != 3;

  Json::Value log;
  if (!getKeywordInfo(log)) {
    KIVO_LOG_ERR("Failed to get keyword info");
    return false;
  }
  // A log of another shape cannot take the entry; it is left as it is.
  if (!log.isObject() || !(log["keyword_info_array"].isArray() || log["keyword_info_array"].isNull())) {
    KIVO_LOG_ERR("Failed to get keyword info");
    return false;
  }
  // A log without this member passed the check as null, and append() turns null into an array.
  log["keyword_info_array"].append(entry);
  if (!setKeywordInfo(log)) {
    KIVO_LOG_ERR("Failed to set keyword info");
    return false;
  }
  // The entry is already stored by now, so a failed count does not fail the call; a caller that
  // retried on false would log the same search twice.
  if (!addCounter("search_times_count")) {
    KIVO_LOG_WARN("Fail to add [%s] on udc_counter", "search_times_count");
  }
  return true;
}

}  // namespace KIVO::IPS
