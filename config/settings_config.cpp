/*
 * Supplies the key tables and default values that ConfigBase needs to read and write five settings
 * files. A constructor hands its path, table and two write flags to the base, and the base's get()
 * calls back into getFromDefaultValue() before laying the file's values over the result. A key
 * therefore has to appear in both the table and the defaults, with the same JSON type. The tables
 * are compile-time constants, so the pointers kept by the base stay valid for the whole run.
 */
#include "config/settings_config.h"

#include "utils/ips_exception.h"
#include "utils/paths.h"

namespace KIVO::IPS {
namespace {

constexpr ConfigKey kNotificationKeys[] = {
    {"enable_notification", Json::booleanValue, SEPARATOR_EQUAL},
    {"subject_prefix", Json::stringValue, SEPARATOR_EQUAL},
    {"min_interval_mail", Json::intValue, SEPARATOR_EQUAL},
    {"min_interval_sms", Json::intValue, SEPARATOR_EQUAL},
    {"min_interval_push", Json::intValue, SEPARATOR_EQUAL},
    {nullptr, Json::nullValue, SEPARATOR_EQUAL},
};

// interface_list is the one array row: {"eth1", "eth0", "eth1"} is stored as "eth0,eth1", so the
// caller's order and repeats are lost.
constexpr ConfigKey kSensorKeys[] = {
    {"enable_sensor", Json::booleanValue, SEPARATOR_EQUAL},
    {"enable_prevention", Json::booleanValue, SEPARATOR_EQUAL},
    {"interface_list", Json::arrayValue, SEPARATOR_EQUAL},
    {"default_detect", Json::booleanValue, SEPARATOR_EQUAL},
    {"enable_auto_export_events_during_postupgrade", Json::booleanValue, SEPARATOR_EQUAL},
    {"network_security_mode", Json::stringValue, SEPARATOR_EQUAL},
    {nullptr, Json::nullValue, SEPARATOR_EQUAL},
};

constexpr ConfigKey kUpdaterKeys[] = {
    {"use_code", Json::stringValue, SEPARATOR_EQUAL},
    {"code", Json::stringValue, SEPARATOR_EQUAL},
    {"auto_update", Json::booleanValue, SEPARATOR_EQUAL},
    {"weekday", Json::stringValue, SEPARATOR_EQUAL},
    {"hour", Json::intValue, SEPARATOR_EQUAL},
    {"minute", Json::intValue, SEPARATOR_EQUAL},
    {nullptr, Json::nullValue, SEPARATOR_EQUAL},
};

constexpr ConfigKey kUpdaterInfoKeys[] = {
    {"last_updated", Json::stringValue, SEPARATOR_EQUAL},
    {"last_source", Json::stringValue, SEPARATOR_EQUAL},
    {nullptr, Json::nullValue, SEPARATOR_EQUAL},
};

// Engine variables with their defaults, in table order.
struct VarDefault {
  const char* name;
  const char* value;
};

constexpr char kHomeNet[] = "$HOME_NET";

// Source of both the key table and the defaults of VarConfig, so a new variable needs one entry
// here. Rows become string keys, hence fail_open reads back as the text "yes", not as a boolean.
constexpr VarDefault kVarDefaults[] = {
    {"home_net", "[192.168.0.0/16,10.0.0.0/8,172.16.0.0/12]"},
    {"external_net", "!$HOME_NET"},
    {"http_servers", kHomeNet},
    {"smtp_servers", kHomeNet},
    {"sql_servers", kHomeNet},
    {"dns_servers", kHomeNet},
    {"telnet_servers", kHomeNet},
    {"aim_servers", "$EXTERNAL_NET"},
    {"dc_servers", kHomeNet},
    {"dnp3_server", kHomeNet},
    {"dnp3_client", kHomeNet},
    {"modbus_client", kHomeNet},
    {"modbus_server", kHomeNet},
    {"enip_client", kHomeNet},
    {"enip_server", kHomeNet},
    {"http_ports", "80"},
    {"shellcode_ports", "!80"},
    {"oracle_ports", "1521"},
    {"ssh_ports", "22"},
    {"dnp3_ports", "20000"},
    {"modbus_ports", "502"},
    {"file_data_ports", "[80,110,143]"},
    {"ftp_ports", "21"},
    {"fail_open", "yes"},
};

constexpr size_t kVarCount = sizeof(kVarDefaults) / sizeof(kVarDefaults[0]);

// Wraps the array because a function cannot return a bare one. The extra row holds the end marker:
// 24 variables make 25 rows.
struct VarKeyTable {
  ConfigKey rows[kVarCount + 1];
};

constexpr VarKeyTable makeVarKeys() {
  VarKeyTable table{};
  for (size_t i = 0; i < kVarCount; ++i) {
    table.rows[i] = {kVarDefaults[i].name, Json::stringValue, SEPARATOR_EQUAL};
  }
  // Code that walks the table stops at this row; without it the walk would run past the array.
  table.rows[kVarCount] = {nullptr, Json::nullValue, SEPARATOR_EQUAL};
  return table;
}

constexpr VarKeyTable kVarKeys = makeVarKeys();

}  // namespace

// The flags are recreate, then skipEmpty. Saving only enable_notification drops stored intervals
// from the file, and they read as 10 again.
NotificationGeneralConfig::NotificationGeneralConfig()
    : ConfigBase(Paths::kNotificationConf, kNotificationKeys, true, true) {}

bool NotificationGeneralConfig::getFromDefaultValue(Json::Value& value) {
  value["enable_notification"] = false;
  value["subject_prefix"] = "[Ormsgard]";
  value["min_interval_mail"] = 10;
  value["min_interval_sms"] = 10;
  value["min_interval_push"] = 10;
  return true;
}

SensorConfig::SensorConfig() : ConfigBase(Paths::kSensorConf, kSensorKeys, false, false) {}

bool SensorConfig::getFromDefaultValue(Json::Value& value) {
  value["enable_sensor"] = true;
  value["enable_prevention"] = true;
  // An explicit empty array keeps the member an array even when the file has no such line.
  value["interface_list"] = Json::Value(Json::arrayValue);
  value["default_detect"] = true;
  value["enable_auto_export_events_during_postupgrade"] = false;
  value["network_security_mode"] = "availability";
  return true;
}

bool SensorConfig::isDefaultDetect() {
  Json::Value config;
  if (!get(config)) {
    throw IPSSystemException("Failed to get sensor config value");
  }
  // The member is present even without a file, since get() starts from the defaults; the answer is
  // then true.
  return config["default_detect"].asBool();
}

// With skipEmpty off, saving an empty code overwrites the stored one instead of leaving its old
// line in place.
UpdaterConfig::UpdaterConfig() : ConfigBase(Paths::kUpdaterConf, kUpdaterKeys, false, false) {}

bool UpdaterConfig::getFromDefaultValue(Json::Value& value) {
  value["use_code"] = "etOpen";
  value["code"] = "";
  value["auto_update"] = false;
  value["weekday"] = "";
  value["hour"] = 0;
  value["minute"] = 0;
  return true;
}

UpdaterInfo::UpdaterInfo() : ConfigBase(Paths::kUpdaterInfo, kUpdaterInfoKeys, false, false) {}

bool UpdaterInfo::getFromDefaultValue(Json::Value& value) {
  // A marker word, not a time, so a reader must check for it before parsing.
  value["last_updated"] = "not_updated_yet";
  value["last_source"] = "etOpen";
  return true;
}

VarConfig::VarConfig() : ConfigBase(Paths::kVarConf, kVarKeys.rows, false, false) {}

bool VarConfig::getFromDefaultValue(Json::Value& value) {
  for (const VarDefault& entry : kVarDefaults) {
    value[entry.name] = entry.value;
  }
  return true;
}

}  // namespace KIVO::IPS
