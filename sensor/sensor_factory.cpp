#include "sensor/sensor_factory.h"

#include "config/settings_config.h"
#include "sensor/p_sensor.h"
#include "utils/log.h"

namespace KIVO::IPS {

SensorBase* SensorFactory::createSensor() {
  SensorConfig settings;
  Json::Value config;
  if (!settings.get(config)) {
    KIVO_LOG_ERR("Failed to get sensor config");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return nullptr;
  }
  return createSensor(config);
}

SensorBase* SensorFactory::createSensor(const Json::Value& config) { return new PSensor(config); }

void SensorFactory::deleteSensor(const SensorBase* sensor) { delete sensor; }

}  // namespace KIVO::IPS
