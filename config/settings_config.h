#ifndef KIVOZEB_CONFIG_SETTINGS_CONFIG_H
#define KIVOZEB_CONFIG_SETTINGS_CONFIG_H

#include <json/json.h>

#include "config/config_base.h"

// The package's plain settings files. Each class binds one file of the
// settings folder with its key table (every key written "key=value") and
// fills that table's defaults.
namespace KIVO::IPS {

/// "notification.conf": enable_notification (bool, false), subject_prefix
/// (text, "[Ormsgard]"), min_interval_mail, min_interval_sms,
/// min_interval_push (int, 10). set() rewrites the whole file and leaves out
/// an empty subject_prefix, so a key not written reads as its default.
class NotificationGeneralConfig : public ConfigBase {
 public:
  NotificationGeneralConfig();
  bool getFromDefaultValue(Json::Value& value) override;
};

/// "sensor.conf": enable_sensor, enable_prevention (bool, true),
/// interface_list (array of interface ids, empty), default_detect (bool,
/// true), enable_auto_export_events_during_postupgrade (bool, false),
/// network_security_mode (text, "availability"). set() keeps the lines of
/// keys it does not write.
class SensorConfig : public ConfigBase {
 public:
  SensorConfig();
  bool getFromDefaultValue(Json::Value& value) override;
  /// Whether new devices are inspected by default ("default_detect").
  /// Throws IPSSystemException "Failed to get sensor config value" when
  /// the settings cannot be read.
  bool isDefaultDetect();
};

/// "updater.conf": use_code (text, "etOpen"), code (text, ""), auto_update
/// (bool, false), weekday (text, ""), hour, minute (int, 0).
class UpdaterConfig : public ConfigBase {
 public:
  UpdaterConfig();
  bool getFromDefaultValue(Json::Value& value) override;
};

/// "updater.info": last_updated (text, "not_updated_yet"), last_source
/// (text, "etOpen").
class UpdaterInfo : public ConfigBase {
 public:
  UpdaterInfo();
  bool getFromDefaultValue(Json::Value& value) override;
};

/// "var.conf": the engine's 24 address and port variables, all text (they
/// are substituted into the engine configuration as they stand), with the
/// engine's usual defaults.
class VarConfig : public ConfigBase {
 public:
  VarConfig();
  bool getFromDefaultValue(Json::Value& value) override;
};

}  // namespace KIVO::IPS

#endif
