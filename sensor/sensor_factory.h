#ifndef KIVOZEB_SENSOR_SENSOR_FACTORY_H
#define KIVOZEB_SENSOR_SENSOR_FACTORY_H

#include <json/json.h>

#include "sensor/sensor_base.h"
#include "utils/error.h"

namespace KIVO::IPS {

/// Builds the sensor. The sensor returned belongs to the caller, who
/// releases it with deleteSensor() after its last use; the factory keeps no
/// reference and may be destroyed first.
class SensorFactory : public Utils::Error {
 public:
  SensorFactory() = default;
  ~SensorFactory() override = default;

  /// The sensor built from "sensor.conf" as it is now; null ("Failed to get
  /// sensor config", code 117) when the settings cannot be read.
  SensorBase* createSensor();
  /// The sensor built from `config`.
  SensorBase* createSensor(const Json::Value& config);
  /// Deletes `sensor`; null is ignored.
  void deleteSensor(const SensorBase* sensor);
};

}  // namespace KIVO::IPS

#endif
