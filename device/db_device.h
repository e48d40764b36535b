#ifndef KIVOZEB_DEVICE_DB_DEVICE_H
#define KIVOZEB_DEVICE_DB_DEVICE_H

#include <string>
#include <vector>

#include "db/db_base.h"
#include "device/device.h"

namespace KIVO::IPS::Device {

/// The device table: one row per LAN device, keyed by its MAC. Owns one
/// connection, opened by the constructor.
///
/// Every MAC is stored and looked up in one form, lower case and
/// colon-separated. A MAC that is not six two-digit hexadecimal pairs
/// separated by colons throws IPSParamException "Invalid MAC address", and a
/// device name holding a line end or a NUL throws IPSParamException "Invalid
/// device name", before anything is sent (for the bulk updates: before anything of
/// the whole list is sent).
///
/// Every other failure throws IPSDataBaseException after logging, with the
/// result released; the connection base records 403. Updates of a MAC that
/// has no row succeed without effect. Rows come back in the server's order.
class DBDevice : public DBBase {
 public:
  /// Connects. Throws IPSDataBaseException "Failed to connect to database".
  DBDevice();

  /// Sets the detect flag of every listed MAC with one statement; an empty
  /// list sends nothing. Execution failure: "Failed to execute psql for
  /// update device detect".
  void updateDeviceDetect(const std::vector<Device>& devices);
  /// Sets the score of every listed MAC with one statement; an empty list
  /// sends nothing. Execution failure: "Failed to execute psql for update
  /// device loading score".
  void updateDeviceLoading(const std::vector<Device>& devices);
  /// Sets the name of the record's MAC (detect flag and score stay).
  void updateDeviceName(const Device& device);
  /// Sets name, detect flag and score of the record's MAC.
  void updateDevice(const Device& device);
  /// Inserts a row; a MAC that already has one fails (unique key).
  void addDevice(const Device& device);
  /// True when a row with that MAC exists.
  bool isDeviceExist(const std::string& mac);
  /// The rows whose detect flag equals `detect`.
  std::vector<Device> getDeviceByDetect(bool detect);
  /// Every row.
  std::vector<Device> getAllDevice();
};

}  // namespace KIVO::IPS::Device

#endif
