#ifndef KIVOZEB_DB_DB_EVENT_H
#define KIVOZEB_DB_DB_EVENT_H

#include <json/json.h>

#include "db/db_base.h"

namespace KIVO::IPS {

/// Write side of the event store: one row per detected event in `event`,
/// its packet headers and payload in `iphdr`, `tcphdr`, `udphdr`, `icmphdr`
/// and `data`. Every operation throws IPSDataBaseException on failure and
/// returns no failure value.
///
/// The producer connects (DBBase::connect), calls insertEvent, puts the
/// returned number under "cid" in its record and calls insertEventData
/// with the same record. An event is whole or absent: when the packet rows
/// cannot be written, the event row is removed again.
///
/// Every text of a record reaches the server as a literal with its
/// backslashes and quotes escaped, so it is stored as given; a text holding
/// a NUL character cannot be stored and is refused. Text that is not valid
/// UTF-8 is refused by the server.
class DBEvent : public DBBase {
 public:
  /// Unconnected, on the default database.
  DBEvent();
  /// Closes the connection when open.
  ~DBEvent() override;

  /// Inserts the event row and returns its new cid. The record's
  /// "timestamp" (required text, e.g. "2024-05-01 12:30:00") is the local
  /// time in a zone `tzOffset` seconds east of UTC (negative west of it;
  /// half-hour zones work); "ts_epoch" becomes the UNIX time of that
  /// instant, rounded down to whole seconds. "sig_class_name" (required
  /// text) names the classtype; "sid", "sig_sid", "sig_rev", "impact_flag"
  /// (integers) and "sig_name" (text) may be absent (0 / "").
  ///
  /// Throws IPSDataBaseException: "Unexpected no returning" when the class
  /// is unknown (nothing inserted); "Failed to execute pgsql" when the
  /// statement fails (e.g. a time text the server cannot read), when a
  /// field has the wrong type or a text holds a NUL, or when the offset is
  /// more than a day.
  int insertEvent(const Json::Value& event, long tzOffset);

  /// Writes the packet rows of the event ("sid", "cid") in one transaction:
  /// always `iphdr`; `tcphdr`, `udphdr`, `icmphdr` and `data` when the
  /// record holds "tcp_sport", "udp_sport", "icmp_type" or "data_payload"
  /// with a value that is not null and not an empty text. On any failure
  /// nothing of the packet rows stays and the event row (sid, cid) is
  /// removed; throws IPSDataBaseException "Failed to execute pgsql". A
  /// record whose "cid" is not a number from 1 to 2^63-1 is refused the
  /// same way without touching the database.
  void insertEventData(const Json::Value& event);

  /// The highest cid, 0 when there is no event. Throws
  /// IPSDataBaseException "Failed to execute pgsql".
  int getMaxEventId();

  /// Fills every empty sig_name: from the ruleset signature of the same sid
  /// and revision, else from a generated copy, else "unknown". Throws
  /// IPSDataBaseException "Failed to execute pgsql".
  void updateEmptySigName();
};

}  // namespace KIVO::IPS

#endif
