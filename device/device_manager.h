#ifndef KIVOZEB_DEVICE_DEVICE_MANAGER_H
#define KIVOZEB_DEVICE_DEVICE_MANAGER_H

#include <json/json.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "device/device.h"

namespace KIVO::IPS::Device {

/// The device table's keeper: the MAC-to-name mapping kept in step with
/// what the router knows of its LAN (device list, mesh nodes, host name),
/// detect flags, traffic-load scores from the loading table, and the two
/// per-device event questions of the UI.
///
/// Every table operation opens its own connection for the call and passes
/// the table's exceptions (IPSDataBaseException, IPSParamException for a
/// refused MAC or name) to the caller.
class DeviceManager {
 public:
  /// Builds and connects the event reader; a failed connect is logged
  /// ("Failed to connect pgsql") and leaves the reader unconnected, which
  /// only the event queries notice.
  DeviceManager();
  virtual ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  void addDevice(const Device& device);
  void updateDevice(const Device& device);
  void setDeviceDetect(const std::vector<Device>& devices);
  std::vector<Device> getAllDevice();
  std::vector<Device> getDeviceByDetect(bool detect);
  bool isDeviceExist(const Device& device);

  /// Recomputes every device's traffic-load score from the loading windows
  /// that have ended (start <= now - interval, end <= now), with each
  /// window's address mapped to a device through the router's device list
  /// (the router's own addresses count for "00:00:00:00:00:00"):
  ///   decayed = score x 0.9900990099009901, truncated;
  ///   new score = packets x 0.00990099009900991 + decayed, as one fused
  ///   multiply-add, truncated; decayed alone for a device without packets.
  /// Then deletes the loading rows older than 1800 seconds, writes every
  /// score with one statement and vacuums the database (a failed vacuum is
  /// only logged). "Now" is Utils::currentTime().
  ///
  /// Throws IPSParamException "Interval can not be zero" for 0 (from the
  /// loading read) and "Interval should larger than zero" for a negative
  /// interval (after the reads); IPSDataBaseException from either table.
  /// Nothing is written when a read fails.
  void updateDeviceLoading(int interval);

  /// The devices with most events of `severity` ("high", "medium", "low";
  /// any other word means "high") in the last `days` days, in rank order:
  /// [{"device_name": name, "count": int}, ...], at most `count` of them
  /// when `count` >= 1. Throws the reader's IPSDataBaseException.
  Json::Value getTopDevice(int count, const std::string& severity, unsigned int days);
  /// The events of the device named `device_name` in the last `days` days,
  /// of the comma-separated `severities` (each exactly "high", "medium" or
  /// "low"; other words are skipped; the empty text: any severity), page
  /// `offset`/`limit`: out["events"] (each with "severity" and "action"
  /// added) and out["total"]. False, with `out` untouched, when the list or
  /// the count fails ("Failed to list events", "Failed to count events").
  bool getDeviceEvent(const std::string& device_name, unsigned int days, const std::string& severities,
                      unsigned int offset, unsigned int limit, Json::Value& out);

  /// Runs the four name sources in this order: device list names, device
  /// list records, mesh, host name. The first that throws ends the run,
  /// logged ("Failed to update mac table with exception %s"), not passed
  /// on; the sources before it keep their effects.
  void updateMacToNameTable();
  /// Names every MAC of the device list's name map. A new MAC gets a row
  /// with the sensor settings' default detect flag and score 0; a known
  /// one gets only its name changed. A pair that cannot be written (a MAC
  /// or name the table refuses, a database failure) is logged and skipped.
  /// Throws IPSSystemException "Failed to get device name map from
  /// kivodevice" when the list cannot be read.
  void updateDeviceNameFromDeviceList();
  /// The same for the device list's records (record MAC, record name).
  /// Throws IPSSystemException "Failed to get device records from
  /// kivodevice".
  void updateDeviceNameFromDeviceConf();
  /// The same for every repeater MAC of every mesh node but node 0, named
  /// by its node. Throws IPSSystemException "Mesh data incomplete:
  /// GetNodeInfos" / "Mesh data incomplete: GetRepeaterMacs" when the mesh
  /// reports incomplete data.
  void updateDeviceNameFromMesh();
  /// Names the router's own row ("00:00:00:00:00:00") by its host name.
  /// Throws IPSSystemException "Failed to get host name"; a failed write
  /// is passed on.
  void updateHostName();

 private:
  DB reader;
};

}  // namespace KIVO::IPS::Device

#endif
