/*
 * Builds device and loading records from JSON or from separate values, and turns a device back
 * into JSON. The records keep their own copies of the texts; no MAC format is checked here.
 */
#include "device/device.h"

#include "utils/ips_exception.h"
#include "utils/log.h"

namespace KIVO::IPS::Device {

Device::Device(const Json::Value& value) {
  // The order matters: isMember may only be asked of an object or null, and isString needs the
  // member to be there.
  if (!value.isObject() || !value.isMember("mac") || !value["mac"].isString()) {
    throw IPSParamException("Fatal error, data - mac incorrect");
  }
  mac = value["mac"].asString();
  if (value.isMember("device_name")) {
    device_name = value["device_name"].asString();
  } else {
    KIVO_LOG_DEBUG("No data - device name, use default value");
  }
  if (value.isMember("detect")) {
    detect = value["detect"].asBool();
  } else {
    KIVO_LOG_DEBUG("No data - detect, use default value");
  }
  if (value.isMember("loading_score")) {
    // A negative number or a text cannot become unsigned, so the conversion throws and no Device
    // is constructed.
    loading_score = value["loading_score"].asUInt64();
  } else {
    KIVO_LOG_DEBUG("No data - loading score, use default value");
  }
}

Device::Device(std::string& mac, std::string& device_name, bool detect)
    : mac(mac), device_name(device_name), loading_score(0), detect(detect) {}

Device::Device(std::string& mac, std::string& device_name, bool detect, unsigned long long loading_score)
    : mac(mac), device_name(device_name), loading_score(loading_score), detect(detect) {}

Json::Value Device::toJson() const {
  Json::Value value(Json::objectValue);
  value["mac"] = mac;
  value["device_name"] = device_name;
  value["detect"] = detect;
  // The cast names the JSON library's own unsigned 64-bit type, so the choice among Json::Value's
  // numeric constructors is not ambiguous.
  value["loading_score"] = Json::UInt64(loading_score);
  return value;
}

LoadingRecord::LoadingRecord(long start_point, long end_point, std::string& ip, unsigned long packet_number)
    : start_point(start_point), end_point(end_point), ip(ip), packet_number(packet_number) {}

}  // namespace KIVO::IPS::Device
