#ifndef KIVOZEB_DEVICE_DB_LOADING_H
#define KIVOZEB_DEVICE_DB_LOADING_H

#include <vector>

#include "db/db_base.h"
#include "device/device.h"

namespace KIVO::IPS::Device {

/// The loading table: packet counts per address and time window, written by
/// a program of the package outside this library and only read and pruned
/// here. Owns one connection, opened by the constructor.
///
/// Failures throw IPSDataBaseException after logging, with the result
/// released.
class DBLoading : public DBBase {
 public:
  /// Connects. Throws IPSDataBaseException "Failed to connect to database".
  DBLoading();

  /// Deletes the rows that started before now - interval and ended before
  /// now. An interval of 0 throws IPSParamException "Interval can not be
  /// zero" before anything is sent. An interval longer than `now` deletes
  /// nothing (no row started before a negative time). Execution failure:
  /// "Failed to execute psql of delete record after time with interval".
  void deleteRecordAfter(long now, unsigned long interval);

  /// The rows summed by the server per address and window, each time
  /// rounded down to a multiple of `interval`. An interval of 0 throws
  /// IPSParamException "Interval can not be zero" and sends nothing.
  /// Execution failure: "Failed to execute psql of get loading record".
  std::vector<LoadingRecord> getLoadingRecord(unsigned long interval);
};

}  // namespace KIVO::IPS::Device

#endif
