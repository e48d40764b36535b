#ifndef KIVOZEB_DB_DB_CACHE_H
#define KIVOZEB_DB_DB_CACHE_H

#include <json/json.h>

#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "utils/error.h"

namespace KIVO::IPS {

/// The dashboard's figures, computed afresh from the event store on every
/// call: per time range the event counts by class, by source and
/// destination address, by botnet source and destination address and by
/// source country; the attack map; and the seven-day trend in eight-hour
/// buckets by severity.
///
/// Ranges: "days7" and "days30" are the last 7 x 86400 and 30 x 86400
/// seconds of event time, in every zone and across daylight saving;
/// "all_logs" starts a tenth of the span before the first stored event (at
/// 0 when there is none). Every per-range operation sets "begin" (the
/// range's start) and "end" (now) as local time texts.
///
/// Locations come from the City database read with libmaxminddb, or, for
/// the router models that map.conf marks with "1", from the legacy City
/// database. A location database that is missing or unreadable gives empty
/// country and map data with one warning; everything else is still
/// answered. Rows whose addresses are both private, or that the database
/// does not place, are skipped; one info line per call says how many rows
/// were placed by source and by destination address and how many were
/// skipped. Failures return false after a log line;
/// `out` may then hold the results of the steps done before.
class DBCache : public Utils::Error {
 public:
  /// Connects to the event database; a failure is logged and leaves an
  /// object whose queries fail.
  DBCache();
  ~DBCache() override;
  DBCache(const DBCache&) = delete;
  DBCache& operator=(const DBCache&) = delete;

  /// {range: statistics} for the three ranges, each with "class_name",
  /// "ip_src", "ip_dst", "botnet_ip_src", "botnet_ip_dst", "country_src",
  /// "begin" and "end".
  bool getStatisticData(Json::Value& out);
  /// {range: {"location": [...], "begin", "end"}} for the ranges named in
  /// the array `ranges` (each known one once; others are logged and
  /// skipped), all three when it has no element.
  bool getMapData(Json::Value& out, const Json::Value& ranges);
  /// {"trends": [...], "begin", "end"}: the last seven days in eight-hour
  /// buckets aligned to local time, each {"begin", "end", "low", "medium",
  /// "high", "total"}, oldest first.
  bool getTrendsData(Json::Value& out);

  /// The start of `range`: its local text and its UNIX time, before 1970
  /// negative (the first stored event may be older). False for an unknown
  /// range or when the first event time cannot be read.
  bool transTvTimestamp(const std::string& range, std::string& beginText, long& begin) const;
  /// The known ranges named by the elements of a JSON array.
  std::set<std::string> toStrDateRangeSet(const Json::Value& list);

  bool getClassName(const std::string& range, Json::Value& out);
  bool getSource(const std::string& range, Json::Value& out);
  bool getDestination(const std::string& range, Json::Value& out);
  bool getBotnetSource(const std::string& range, Json::Value& out);
  bool getBotnetDestination(const std::string& range, Json::Value& out);
  bool getSourceCountry(const std::string& range, Json::Value& out);
  bool getLocation(const std::string& range, Json::Value& out);
  bool getLocationByV1(const std::string& range, Json::Value& out);
  bool getLocationByV2(const std::string& range, Json::Value& out);

 private:
  /// The event counts per (signature, address) since the start of `range`
  /// (listEventsCount), with the range's local start text. False as
  /// transTvTimestamp() or the count is.
  bool rangeEventCounts(const std::string& range, std::string& beginText, Json::Value& rows);
  /// The starts of `names` as transTvTimestamp gives them: local texts and
  /// the lower bounds on event time. False after a log line as it is.
  bool rangeBounds(const std::vector<std::string>& names, std::vector<std::string>& beginTexts,
                   std::vector<long>& bounds) const;
  /// "country_src" (sums per source country) of count rows into `out`.
  void placeCountries(const Json::Value& rows, const std::string& beginText, Json::Value& out);
  /// "location" (the map's entries) of count rows into `out`, with the
  /// City database (V2) or the legacy one (V1).
  void placeLocationsV2(const Json::Value& rows, const std::string& beginText, Json::Value& out);
  void placeLocationsV1(const Json::Value& rows, const std::string& beginText, Json::Value& out);

  DB db;
  std::set<std::string> ranges;
};

}  // namespace KIVO::IPS

#endif
