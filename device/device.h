#ifndef KIVOZEB_DEVICE_DEVICE_H
#define KIVOZEB_DEVICE_DEVICE_H

#include <json/json.h>

#include <string>

namespace KIVO::IPS::Device {

/// One LAN device as the device table keeps it: its MAC (the row's key;
/// "00:00:00:00:00:00" stands for the router itself), a display name, the
/// traffic-load score and whether its traffic is inspected. A plain value:
/// the texts are kept as given; the device table checks and canonicalises
/// the MAC when the record is written.
class Device {
 public:
  /// Builds a record from a JSON object. "mac" must be a JSON string, else
  /// IPSParamException "Fatal error, data - mac incorrect" is thrown.
  /// Absent members take their defaults (logged at debug level):
  /// "device_name" "", "detect" true, "loading_score" 0. The other members
  /// are converted with the JSON library's own conversions, which throw
  /// Json::LogicError for a value they cannot convert (such as a text for
  /// "detect").
  explicit Device(const Json::Value& value);
  /// A record with score 0.
  Device(std::string& mac, std::string& device_name, bool detect);
  Device(std::string& mac, std::string& device_name, bool detect, unsigned long long loading_score);

  void setDetect(bool value) { detect = value; }
  void setLoadingScore(unsigned long long value) { loading_score = value; }
  bool isDetect() const { return detect; }
  std::string getMac() const { return mac; }
  std::string getDeviceName() const { return device_name; }
  unsigned long long getLoadingScore() const { return loading_score; }

  /// {"mac": text, "device_name": text, "detect": bool, "loading_score":
  /// unsigned 64-bit integer}.
  Json::Value toJson() const;

 private:
  std::string mac;
  std::string device_name;
  unsigned long long loading_score = 0;
  bool detect = true;
};

/// The packets counted for one address in one time window, as the loading
/// table's rows summed per rounded window and address give them.
class LoadingRecord {
 public:
  LoadingRecord(long start_point, long end_point, std::string& ip, unsigned long packet_number);

  long getStartPoint() const { return start_point; }
  long getEndPoint() const { return end_point; }
  /// The address as the table holds it (dotted IPv4 text when well formed).
  std::string getIP() const { return ip; }
  unsigned long getPacketNumber() const { return packet_number; }
  /// end_point - start_point.
  long getInterval() const { return end_point - start_point; }

 private:
  long start_point;
  long end_point;
  std::string ip;
  unsigned long packet_number;
};

}  // namespace KIVO::IPS::Device

#endif
