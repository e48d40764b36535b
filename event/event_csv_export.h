#ifndef KIVOZEB_EVENT_EVENT_CSV_EXPORT_H
#define KIVOZEB_EVENT_EVENT_CSV_EXPORT_H

#include <string>

#include "db/db_base.h"

namespace KIVO::IPS::Event {

/// Writes the event table as CSV into a new file of a folder, from this
/// process: the server streams the rows (COPY ... TO STDOUT) and they are
/// written here as they arrive, so memory stays flat whatever the table's
/// size, the server needs no access to the folder, and the file's path
/// never reaches the server.
class EventCsvExport : public DBBase {
 public:
  /// Writes the file `name` (a plain name) in the folder `folder`. The
  /// folder is opened without following a symbolic link; the rows go to a
  /// new hidden file there (created exclusively, never through a link),
  /// which is renamed onto `name` once complete. Connects when not
  /// connected. False, logged, with nothing left behind, on any failure.
  bool exportTo(const std::string& folder, const std::string& name);

 private:
  bool streamRows(int fd);
};

}  // namespace KIVO::IPS::Event

#endif
