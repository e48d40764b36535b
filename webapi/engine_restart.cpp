/*
 * Runs one rule reload on a sensor made for this call, and turns a missing sensor or a failed
 * reload into an exception.
 */
#include "webapi/engine_restart.h"

#include <memory>

#include "sensor/sensor_base.h"
#include "sensor/sensor_factory.h"
#include "utils/ips_exception.h"
#include "webapi/webapi_log.h"

namespace KIVO {

void restartEngine() {
  WEBAPI_LOG_INFO("Engine restart requested");
  if (!IPS::SensorBase::isEnabled()) {
    return;
  }
  IPS::SensorFactory factory;
  // Released through the factory on every way out, a throw included.
  const auto release = [&factory](IPS::SensorBase* sensor) { factory.deleteSensor(sensor); };
  // Declared after the factory and therefore destroyed before it, so the deleter still finds the
  // factory alive.
  std::unique_ptr<IPS::SensorBase, decltype(release)> sensor(factory.createSensor(), release);
  if (!sensor) {
    throw IPS::IPSSystemException("Failed to create sensor");
  }
  if (!sensor->reloadSensorRules()) {
    throw IPS::IPSSystemException("Failed to restart sensor");
  }
}

}  // namespace KIVO
