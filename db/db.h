#ifndef KIVOZEB_DB_DB_H
#define KIVOZEB_DB_DB_H

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

#include "db/db_base.h"
#include "db/filter.h"

namespace KIVO::IPS {

/// Read side of the event store, plus its maintenance statements: the
/// filtered event list and its count, one event with its packet fields,
/// counts per address, class and time bucket, the devices with most
/// events, back-filling of MACs and signature names, emptying, CSV export
/// and vacuum.
///
/// The bool operations return true when their statement succeeded; on
/// failure they log ("Failed to execute pgsl" unless named otherwise),
/// leave their out-parameter untouched and return false. getTopDevice and
/// updateEventSigName throw IPSDataBaseException instead. A statement that
/// the operation builds in a fixed-size buffer (1024 bytes, 4096 for
/// countEvents) and that would not fit is not sent: the operation fails as
/// if the statement had failed.
///
/// Times are shown in the router's zone (the clock settings' "ZONE"); the
/// server's session zone must be that zone too (the first event time is
/// read as local time).
class DB : public DBBase {
 public:
  /// Unconnected, on the default database; the caller connects.
  DB();
  /// Closes the connection when open.
  ~DB() override;

  /// Number of events the filter selects.
  bool countEvents(const Filter& filter, int& count);
  /// The events the filter selects, newest first, each an object with
  /// "sid", "sig_priority", "impact_flag" (int), "cid", "sig_sid",
  /// "sig_rev" (64-bit int), "ip_src", "ip_dst" (dotted),
  /// "sig_class_name", "device_src", "device_dst" (text; a device name is
  /// "" when unknown), "timestamp" (local time in the router's zone, whole
  /// seconds) and "timezone" (that zone's name). `offset` and `limit` both
  /// 0: every event; otherwise that page. False when the router's zone
  /// cannot be read.
  bool listEvents(const Filter& filter, int offset, int limit, Json::Value& events);
  /// countEvents and listEvents as their statements were first written:
  /// the keyword matches joined as one derived table of (sid, cid). Same
  /// answers; kept as the baseline the faster statements are measured and
  /// checked against.
  bool countEventsJoined(const Filter& filter, int& count);
  bool listEventsJoined(const Filter& filter, int offset, int limit, Json::Value& events);
  /// Event counts per (signature, revision, class, name, source,
  /// destination), with the name and priority of the ruleset signature,
  /// else the generated copy, else the event: objects "ip_src", "ip_dst",
  /// "sig_name", "sig_priority", "count" (int), in no set order.
  bool listEventsCount(const Filter& filter, Json::Value& rows);
  /// listEventsCount for several look-back ranges in one pass over the
  /// events: element i of `rowsPerRange` holds the rows that
  /// listEventsCount gives for a filter whose only condition is
  /// "ts_epoch > bounds[i]" (no condition when the bound is 0).
  bool listEventsCountByRanges(const std::vector<long>& bounds, std::vector<Json::Value>& rowsPerRange);
  /// One group of listEventsCount's rows with its event count in each of
  /// several look-back ranges (0: no event of the group there); the fields
  /// as listEventsCount's rows show them.
  struct RangeGroup {
    std::string ipSrc;
    std::string ipDst;
    std::string sigName;
    std::string sigPriority;
    std::vector<int> counts;
  };
  /// listEventsCountByRanges as groups: every group with events in any of
  /// the ranges, once, with its count per range.
  bool groupCountsByRanges(const std::vector<long>& bounds, std::vector<RangeGroup>& groups);
  /// The rows listEventsCount gives for range `range` of `groups`: the
  /// groups with events there, in their order.
  static Json::Value rangeRows(const std::vector<RangeGroup>& groups, size_t range);
  /// The dashboard's counts per range, each as the single-range operation
  /// gives it for a filter whose only condition is "ts_epoch > bound" (no
  /// condition when the bound is 0).
  struct RangeStatistics {
    Json::Value className = Json::Value(Json::arrayValue);          ///< as getClassNameCount
    Json::Value source = Json::Value(Json::arrayValue);             ///< as getSourceCount
    Json::Value destination = Json::Value(Json::arrayValue);        ///< as getDestinationCount
    Json::Value botnetSource = Json::Value(Json::arrayValue);       ///< as getBotnetSourceCount
    Json::Value botnetDestination = Json::Value(Json::arrayValue);  ///< as getBotnetDestinationCount
  };
  /// All five counts of every range and the grouped counts (as
  /// groupCountsByRanges) in one pass over the events (one statement);
  /// class counts smallest first.
  bool getStatisticCountsByRanges(const std::vector<long>& bounds, std::vector<RangeStatistics>& perRange,
                                  std::vector<RangeGroup>& groups);
  /// One event with every packet field as text (41 keys, addresses
  /// dotted, absent packet parts ""). An unknown (sid, cid) returns true
  /// and leaves `event` as it was.
  bool getEvent(int sid, int cid, Json::Value& event);
  /// Event counts per bucket of `width` seconds of local time and per
  /// priority, oldest first: {"high": [...], "medium": [...], "low": [...]}
  /// of {"date_begin": text, "count": text}. The filter must not hold a
  /// priority condition.
  bool getEventDistribution(const Filter& filter, int width, Json::Value& buckets);
  /// Runs `sql`; rows become [{field: text, "count": text}] in row order.
  bool getCountByGroupField(const std::string& sql, const char* field, Json::Value& rows);
  /// Counts per source / destination address of the events whose
  /// signature name does not hold "CNC" (any case), and of those whose
  /// name does (botnet); addresses dotted.
  bool getSourceCount(const Filter& filter, Json::Value& rows);
  bool getDestinationCount(const Filter& filter, Json::Value& rows);
  bool getBotnetSourceCount(const Filter& filter, Json::Value& rows);
  bool getBotnetDestinationCount(const Filter& filter, Json::Value& rows);
  /// Counts per class name, smallest first. The filter must not hold a
  /// priority condition.
  bool getClassNameCount(const Filter& filter, Json::Value& rows);
  /// (events as source + events as destination, device name) of the known
  /// devices, largest first; at most `n` when `n` >= 1. The filter must
  /// hold a priority condition. Throws IPSDataBaseException "Failed to
  /// execute pgsql".
  std::vector<std::pair<int, std::string>> getTopDevice(const Filter& filter, int n);
  /// Sets both MACs of an event whose MACs are both still empty (true also
  /// when nothing changed). A MAC is "" (unknown) or six colon-separated
  /// hex pairs, stored in lower case; any other text is refused (false,
  /// nothing sent).
  bool updateEventMac(int sid, int cid, const std::string& macSrc, const std::string& macDst);
  /// Sets an event's signature name. Throws IPSDataBaseException "Failed
  /// to execute pgsql command".
  void updateEventSigName(int sid, int cid, const std::string& name);
  /// The event's zero-based position in the newest-first list: 0 found,
  /// 1 no such cid, -1 failure.
  int getEventOffsetByDescTime(unsigned long long& offset, int cid);
  /// The highest cid (0 when there is no event).
  bool getLastEventId(int& cid);
  /// The first event's time (UNIX seconds). No event: `time` becomes 0
  /// and the result is false, as for a failure.
  bool getFirstTimestamp(long& time) const;
  bool vacuum();
  /// Empties the six event tables in one statement and restarts cid.
  bool clearEvent();
  /// Writes the event table as CSV with a header line to `path`, a file
  /// of the server's machine. The file is made afresh (a stale file or
  /// link there is removed first) so that the server can write it; a
  /// missing folder is an ordinary failure.
  bool exportEvent(const std::string& path);

 private:
  /// Runs a statement built by groupedByRanges (one, as runLogged runs it,
  /// null on failure) with its groups hashed rather than sorted: outside a
  /// transaction of the caller, in one of its own that turns sorting off
  /// for that statement only.
  pg_result* runHashGrouped(const std::string& sql);
};

}  // namespace KIVO::IPS

#endif
