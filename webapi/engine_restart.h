#ifndef KIVOZEB_WEBAPI_ENGINE_RESTART_H
#define KIVOZEB_WEBAPI_ENGINE_RESTART_H

namespace KIVO {

/// Has the inspection engine load the rule files and the configuration a
/// write method has just changed. Called by the write
/// methods at the points where the engine must see the change. Logs "Engine
/// restart requested", then:
///   1. a disabled sensor (SensorBase::isEnabled() false) ends the step
///      here, which is no failure;
///   2. the sensor is built from its settings; none: IPSSystemException
///      "Failed to create sensor";
///   3. reloadSensorRules(): the running engine reloads its rules in place
///      when only what a reload reads changed in its configuration, and
///      the reload counts when the engine reports every listed rule
///      loaded; else (or when the reload is not taken)
///      restartSensor() (engine configuration, firewall programme, engine
///      job, an engine that reports every listed rule loaded), without
///      forking;
///   4. the sensor is released whatever step 3 returned;
///   5. IPSSystemException "Failed to restart sensor" when step 3 failed.
/// The callers treat a throw from here as a failed request (117), with the
/// change made before it kept.
void restartEngine();

}  // namespace KIVO

#endif
