#ifndef KIVOZEB_EVENT_EVENT_MANAGER_H
#define KIVOZEB_EVENT_EVENT_MANAGER_H

#include <json/json.h>

#include <string>

#include "db/db.h"

namespace KIVO::IPS::Event {

/// Upkeep of the stored events for the package's programs: MACs and
/// signature names filled in afterwards, the event tables emptied, and the
/// whole event table exported as a CSV file into the package's folder of
/// the router's system shared folder, the outcome announced by a system
/// notification.
///
/// An event is a JSON object with "sid", "cid", "sig_sid", "sig_rev" (int)
/// and "ip_src", "ip_dst" (dotted IPv4 text).
class EventManager {
 public:
  /// Connects the event reader. Throws IPSDataBaseException "Failed to
  /// connect to database".
  EventManager();
  virtual ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  /// Sets the source and destination MACs of each event from the router's
  /// device list (the router's own addresses give "00:00:00:00:00:00",
  /// unknown ones ""), where both MACs of the stored event are still empty.
  /// An address text that is not dotted IPv4 is looked up nowhere (""). An
  /// event without int "sid" and "cid" or with addresses that are not text,
  /// or whose update fails, is logged ("Failed to update event mac") and
  /// skipped; the others are still updated. Never throws.
  void updateEventMac(const Json::Value& events);

  /// Sets each event's signature name, in the database and as its member
  /// "sig_name", from the signature of its ("sig_sid", "sig_rev"): ruleset
  /// signatures from the signature table, generated ones from their copies.
  /// An event that cannot be named (its signature is gone, its members are
  /// not ints, the update fails) is logged and skipped, and the others are
  /// still named; afterwards the first such failure is thrown as it was
  /// raised (IPSDataBaseNotFoundException "Failed to find signature",
  /// IPSDataBaseException, IPSParamException "Invalid event" for bad
  /// members). A signature manager that cannot connect throws its
  /// IPSDataBaseException before any event.
  void updateEventSigName(Json::Value& events);

  /// Empties the event tables and restarts the event ids. Throws
  /// IPSDataBaseException "Failed to clear event".
  void clearEvent();

  /// Writes the event table as CSV (a header line, then one line per event
  /// row) to "<export folder>/history_events_<local time
  /// %Y-%m-%d_%H:%M:%S>.csv", made afresh beside the folder's other files
  /// and renamed into place when complete (an export in the same second
  /// replaces the earlier file). Up to three attempts, each failure
  /// followed by a one-second pause. Success sends the notification
  /// "OrmsgardExportEventLogSuccess"; any failure sends
  /// "OrmsgardExportEventLogFailed" and throws IPSException with the text
  /// of the failure ("Failed to locate a valid folder for exporting events",
  /// "Failed to export events as CSV file").
  void exportEventsToCSVFile();

  /// The share of the first storage device holding the running system
  /// database: its first partition whose "status" is "normal", when that
  /// partition's "share_name" is not empty. Throws IPSException "Failed to
  /// get external storage info" when the report cannot be had, "Failed to
  /// locate a valid shared folder" otherwise (later devices are not
  /// searched).
  std::string getSharedFolderNameForExportingEvents();

  /// "<mount path of that share>/Ormsgard", made when missing (mode 0777).
  /// The folder must be a real folder, not a symbolic link. Any failure is
  /// logged and thrown as IPSException "Failed to locate a valid folder for
  /// exporting events".
  std::string getFolderPathForExportingEvents();

  /// The low 32 bits of `value` with their four bytes in reverse order;
  /// higher bits are dropped.
  unsigned long long revertIpv4Value(unsigned long long value);

 private:
  DB reader;
};

}  // namespace KIVO::IPS::Event

#endif
