#include "webapi/engine_restart.h"

#include "utils/log.h"

namespace KIVO {

void restartEngine() {
  // See the header: the sensor life cycle (SensorBase, SensorFactory,
  // restartSensor) is not part of libkivozeb yet.
  KIVO_LOG_INFO("Engine restart requested; pending: the sensor life cycle is not built yet");
}

}  // namespace KIVO
