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

// Defined beside the factory: whether the sensor is enabled is a question for
// the kind of sensor the settings make, so it goes through the factory.
bool SensorBase::isEnabled() {
  SensorFactory factory;
  SensorBase* sensor = factory.createSensor();
  if (sensor == nullptr) {
    KIVO_LOG_ERR("Failed to create sensor");
    return false;
  }
  const bool enabled = sensor->getEnabled();
  factory.deleteSensor(sensor);
  return enabled;
}

}  // namespace KIVO::IPS
