#ifndef KIVOZEB_WEBAPI_ENGINE_RESTART_H
#define KIVOZEB_WEBAPI_ENGINE_RESTART_H

namespace KIVO {

/// Restarts the inspection engine so that it loads the rule files and the
/// configuration a write method has just changed. Called by the write
/// methods at the points where the engine must see the change.
///
/// PENDING: libkivozeb has no sensor life cycle yet, so this does not
/// restart anything. It only logs, at info level, the line "Engine restart
/// requested; pending: the sensor life cycle is not built yet", and returns.
/// Once the sensor life cycle exists, it will, in this order:
///   1. call the static SensorBase::isEnabled(); false ends the step here,
///      which is no failure;
///   2. build a SensorFactory and call createSensor(); a null result throws
///      IPSSystemException "Failed to create sensor";
///   3. call restartSensor() on the sensor;
///   4. release the sensor with SensorFactory::deleteSensor whatever step 3
///      returned, then destroy the factory;
///   5. throw IPSSystemException "Failed to restart sensor" when step 3
///      returned false.
/// The callers already treat a throw from here as a failed request (117),
/// with the change made before it kept.
void restartEngine();

}  // namespace KIVO

#endif
