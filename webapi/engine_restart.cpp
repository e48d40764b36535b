#include "webapi/engine_restart.h"

#include "webapi/webapi_log.h"

namespace KIVO {

void restartEngine() {
  // See the header: the sensor life cycle (SensorBase, SensorFactory,
  // restartSensor) is not part of libkivozeb yet.
  WEBAPI_LOG_INFO("Engine restart requested; pending: the sensor life cycle is not built yet");
}

}  // namespace KIVO
