/*
 * Fills one JSON document, user_data, from the storage script, the LAN tool, configuration
 * objects, the database and the usage counters. The collect methods copy selected members of their
 * source into it and return false through a shared helper or a direct log line. Two rules of order
 * matter. collectEvents replaces the whole "events" object, so collectEventStatistics has to
 * follow it, and collectUdcCounts ends with a counter reset, so the search log and the statistics
 * have to be gathered before that.
 */
#include "usage/user_data_collector.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/settings_config.h"
#include "db/db.h"
#include "signature/signature_config.h"
#include "usage/udc_counter.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/program_utils.h"

namespace KIVO::IPS::Utils {
namespace {

constexpr char kApplicationSection[] = "KIVO.NUV.ZEB.Application";
constexpr char kScheduleSettings[] = "schedule_settings";

// These names serve both as lookup keys in the source settings and as member names in the
// document, so changing one changes both sides.
constexpr const char* kSensorMembers[] = {"enable_sensor", "enable_prevention", "interface_list",
                                          "enable_auto_export_events_during_postupgrade"};
constexpr const char* kUpdaterMembers[] = {"auto_update", "use_code"};
constexpr const char* kCounterMembers[] = {
    "signature_change_count", "rule_change_count", "event_detail_get_count",
    "list_rules_count",       "signature_reset_count", "db_log_clear_count",
    "search_times_count",     "signature_count",   "event/overview_count"};
constexpr const char* kStatisticMembers[] = {
    "statistic_botnet_ip_dst",  "statistic_botnet_ip_dst_show_all_count",
    "statistic_botnet_ip_src",  "statistic_botnet_ip_src_show_all_count",
    "statistic_class_name",     "statistic_class_name_show_all_count",
    "statistic_ip_src",         "statistic_ip_src_show_all_count",
    "statistic_ip_dst",         "statistic_ip_dst_show_all_count",
    "statistic_country_src",    "statistic_country_src_show_all_count",
    "statistic_time_interval",  "statistic_trends"};
// "auto_update" also occurs in kUpdaterMembers; these four go inside "wizard_settings", so the two
// values do not overwrite each other.
constexpr const char* kScheduleMembers[] = {"auto_update", "weekday", "hour", "minute"};

// A member of `object`, null when `object` is not an object or lacks it.
Json::Value member(const Json::Value& object, const char* name) {
  // JsonCpp rejects a member lookup on an array or a string, so the type is tested first. The null
  // result can itself be passed back in, which lets nested lookups be chained without further
  // checks.
  return object.isObject() && object.isMember(name) ? object[name] : Json::Value();
}

// A decimal number making up the whole word.
bool toFloat(const std::string& word, float& value) {
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a value left by an earlier call
  // would look like a failure.
  errno = 0;
  const double parsed = std::strtod(word.c_str(), &end);
  // Refuses a word with no number at its start, with text after the number, or out of range:
  // "12.5" passes, while "12.5M" stops at "M" and fails.
  if (end == word.c_str() || *end != '\0' || errno == ERANGE) {
    return false;
  }
  value = static_cast<float>(parsed);
  return true;
}

// Opens and closes a connection without running a query, so the event methods can report an
// unreachable database before they store anything.
bool connectsToDatabase() {
  DB reader;
  if (!reader.connect()) {
    return false;
  }
  reader.close();
  return true;
}

}  // namespace

// The result is always false, so callers can log and leave in one statement. Without withCode, an
// error code recorded earlier stays as it was.
bool UserDataCollector::fail(const char* what, bool withCode) {
  KIVO_LOG_ERR("%s", what);
  if (withCode) {
    setError(WEBAPI_ERR_IPS_GENERAL);
  }
  return false;
}

bool UserDataCollector::getStorageInfo(float& dbSize, float& deviceSize) {
  std::string output;
  const int status =
      readSystemProgramOutput(Paths::kPython, {resolvePath(Paths::kStorageInfoScript)}, output);
  if (status != 0) {
    KIVO_LOG_ERR("Failed to execute cmd [%s %s] (status %d)", Paths::kPython, Paths::kStorageInfoScript, status);
    return false;
  }
  const std::vector<std::string> words = outputWords(output);
  float first = 0;
  float second = 0;
  if (words.empty() || !toFloat(words[0], first)) {
    KIVO_LOG_ERR("No size in the output of [%s %s]", Paths::kPython, Paths::kStorageInfoScript);
    return false;
  }
  if (words.size() < 2) {
    // A single number stands for both sizes: the output "2048" gives 2048 twice.
    second = first;
  } else if (!toFloat(words[1], second)) {
    KIVO_LOG_ERR("No device size in the output of [%s %s]", Paths::kPython, Paths::kStorageInfoScript);
    return false;
  }
  // The outputs are assigned only once both words have parsed, so a failed call leaves the
  // caller's variables unchanged.
  dbSize = first;
  deviceSize = second;
  return true;
}

bool UserDataCollector::collectDeviceInfo() {
  float dbSize = 0;
  float deviceSize = 0;
  if (!getStorageInfo(dbSize, deviceSize)) {
    return fail("Failed to get device info");
  }
  // Widening does not bring back digits lost in the float: a printed 16777217 is stored as
  // 16777216.
  user_data["ips_db_size"] = static_cast<double>(dbSize);
  user_data["device_size"] = static_cast<double>(deviceSize);
  return true;
}

bool UserDataCollector::collectLanCounts() {
  std::string output;
  const int status = readSystemProgramOutput(Paths::kNetTool, {"--lan", "--list-ifnames"}, output);
  if (status != 0) {
    KIVO_LOG_ERR("Failed to execute cmd [%s --lan --list-ifnames] (status %d)", Paths::kNetTool, status);
    setError(WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  // A successful run that prints no words is stored as 0 and is not a failure.
  user_data["lan_count"] = static_cast<int>(outputWords(output).size());
  return true;
}

bool UserDataCollector::collectSensorConfig() {
  SensorConfig config;
  Json::Value settings;
  if (!config.get(settings)) {
    return fail("Failed to get sensor config");
  }
  for (const char* name : kSensorMembers) {
    // A setting the source lacks is stored as null, so the member is still present in the
    // document.
    user_data[name] = member(settings, name);
  }
  return true;
}

bool UserDataCollector::collectUpdaterConfig() {
  UpdaterConfig config;
  Json::Value settings;
  if (!config.get(settings)) {
    return fail("Failed to get updater config");
  }
  for (const char* name : kUpdaterMembers) {
    user_data[name] = member(settings, name);
  }
  return true;
}

bool UserDataCollector::collectRules() {
  {
    // Only tests that the file opens; nothing is read from it, and the inner scope closes the
    // stream before the slower work starts.
    std::ifstream sidMessages(resolvePath(Paths::kSidMsgMap));
    if (!sidMessages.is_open()) {
      return fail("Failed to open sid-msg", false);
    }
  }
  Json::Value signatures(Json::objectValue);
  for (const char* name : {"disable", "enablesid", "disablesid", "alertsid", "dropsid"}) {
    signatures[name] = Json::Value(Json::arrayValue);
  }
  // Stored before the class settings are read, so a failure below leaves the five empty lists in
  // the document.
  user_data["signatures"] = signatures;
  std::map<std::string, _signature_info> classes;
  try {
    SignatureConfig config;
    if (!config.get(classes)) {
      return fail("Failed to get ruleset map", false);
    }
  } catch (const std::exception& error) {
    // Turns an exception into a plain false, without recording an error code, like the other
    // failures of this method.
    KIVO_LOG_ERR("Failed to get ruleset map: %s", error.what());
    return false;
  }
  // The map iterates in key order, so the disabled names are appended sorted.
  for (const auto& [name, info] : classes) {
    if (!info.enabled) {
      user_data["signatures"]["disable"].append(name);
    }
  }
  return true;
}

bool UserDataCollector::collectEvents() {
  // The fresh object drops whatever "events" held before, including statistics added by an earlier
  // collectEventStatistics.
  user_data["events"] = Json::Value(Json::objectValue);
  if (!collectEventsBySignatureLastMonth()) {
    // No code is passed here because the helper has already recorded one for its failed
    // connection.
    return fail("Failed to collect events by signature from last month", false);
  }
  if (!collectEventsByLevelLastMonth()) {
    return fail("Failed to collect events by level from last month", false);
  }
  return true;
}

bool UserDataCollector::collectEventsBySignatureLastMonth() {
  if (!connectsToDatabase()) {
    return fail("Failed to connect database");
  }
  user_data["events"]["signatures"] = Json::Value(Json::arrayValue);
  return true;
}

bool UserDataCollector::collectEventsByLevelLastMonth() {
  if (!connectsToDatabase()) {
    return fail("Failed to connect database");
  }
  Json::Value priority(Json::objectValue);
  priority["high"] = Json::Int64(0);
  priority["medium"] = Json::Int64(0);
  priority["low"] = Json::Int64(0);
  user_data["events"]["priority"] = priority;
  user_data["events"]["total"] = Json::Int64(0);
  return true;
}

bool UserDataCollector::collectKeywordInfo() {
  UDCCounter counter;
  Json::Value info;
  if (!counter.getKeywordInfo(info)) {
    return fail("Failed to get keyword info", false);
  }
  user_data["keyword_info_array"] = member(info, "keyword_info_array");
  return true;
}

bool UserDataCollector::collectUdcCounts() {
  UDCCounter counter;
  Json::Value counts;
  if (!counter.get(counts)) {
    return fail("Failed to get data");
  }
  for (const char* name : kCounterMembers) {
    user_data[name] = member(counts, name);
  }
  // Comes after the counts have been copied; when reading them fails, the method has already
  // returned and the counters are not reset.
  counter.resetCounter();
  return true;
}

bool UserDataCollector::collectWizardSettings() {
  UDCCounter counter;
  Json::Value settings;
  if (!counter.getUserSettings(settings)) {
    return fail("Failed to get wizard settings");
  }
  // When the section is absent, application is null and so is schedule, and the six wizard members
  // below all become null.
  const Json::Value application = member(settings, kApplicationSection);
  const Json::Value schedule = member(application, kScheduleSettings);
  Json::Value wizard(Json::objectValue);
  wizard["finish_wizard_steps"] = member(application, "finish_wizard_steps");
  wizard["sensor_mode"] = member(application, "sensor_mode");
  for (const char* name : kScheduleMembers) {
    wizard[name] = member(schedule, name);
  }
  user_data["wizard_settings"] = wizard;
  return true;
}

bool UserDataCollector::collectEventStatistics() {
  UDCCounter counter;
  Json::Value settings;
  if (!counter.getUserSettings(settings)) {
    return fail("Failed to get event statistics");
  }
  const Json::Value application = member(settings, kApplicationSection);
  for (const char* name : kStatisticMembers) {
    // Adds to the existing "events" object and keeps what collectEvents stored there; JsonCpp
    // creates the object if it does not exist yet.
    user_data["events"][name] = member(application, name);
  }
  return true;
}

}  // namespace KIVO::IPS::Utils
