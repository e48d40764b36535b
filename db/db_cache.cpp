/*
 * Turns named time windows into JSON for a dashboard: event counts, countries, map locations and a
 * seven-day trend. A window name first becomes a start time in UNIX seconds, which goes to the
 * database as a filter or as one of several bounds queried together. Count rows are then reshaped
 * directly, while address groups pass through the choice of a public address and a city lookup
 * before they are summed or merged. The methods share one database connection, opened in the
 * constructor, and the set of known window names. A location database that cannot be opened yields
 * empty lists, not a failed call.
 */
#include "db/db_cache.h"

#include <maxminddb.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "db/geo_lookup.h"
#include "db/location_merger.h"
#include "platform/klibc.h"
#include "platform/net_address.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS {
namespace {

// These names are both the values a request may contain and the keys of the per-range objects in
// the output, so changing one changes the interface at both ends.
constexpr char kAllLogs[] = "all_logs";
constexpr char kDays30[] = "days30";
constexpr char kDays7[] = "days7";
constexpr long kDays7Seconds = 7 * 86400;
constexpr long kDays30Seconds = 30 * 86400;
// Eight hours divide a day evenly, so buckets aligned to local time start at 00:00, 08:00 and
// 16:00.
constexpr long kTrendBucket = 8 * 3600;
constexpr int kValueBuffer = 1024;

// The City database read with libmaxminddb, memory-mapped for one call.
class CityDb {
 public:
  // Gives null when the file cannot be opened. The flag is set only after success, so the
  // destructor of a half-built object does not close a handle that was never opened.
  static std::unique_ptr<CityDb> open() {
    std::unique_ptr<CityDb> db(new CityDb);
    const std::string path = Utils::resolvePath(Paths::kGeoIpCityMmdb);
    if (MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb_) != MMDB_SUCCESS) {
      return nullptr;
    }
    db->open_ = true;
    return db;
  }
  ~CityDb() {
    if (open_) {
      MMDB_close(&mmdb_);
    }
  }
  CityDb(const CityDb&) = delete;
  CityDb& operator=(const CityDb&) = delete;

  // What the database says of one address: a lookup error, no country, no
  // coordinates, or both.
  struct Place {
    // With all three flags false, the lookup itself worked but the address has no usable data. The
    // text and the numbers mean something only when their flag is true: a latitude may be filled
    // in although the longitude was missing.
    bool lookupError = false;
    bool hasCountry = false;
    bool hasCoordinates = false;
    std::string country;
    double latitude = 0;
    double longitude = 0;
  };

  // The place of `ip`, looked up once per address while the database is
  // open (a call's rows name far fewer addresses than they are).
  const Place& place(const std::string& ip);

  // Looks the address up. False after logging a lookup error; `entry`
  // says whether the database holds the address at all.
  bool lookup(const std::string& ip, MMDB_lookup_result_s& result) {
    // Two separate error channels: parsing the address text, and reading the database. Both start
    // at their success value because the second is not written when the first fails.
    int gaiError = 0;
    int mmdbError = MMDB_SUCCESS;
    result = MMDB_lookup_string(&mmdb_, ip.c_str(), &gaiError, &mmdbError);
    if (gaiError != 0 || mmdbError != MMDB_SUCCESS) {
      KIVO_LOG_ERR("Got an error from libmaxminddb for %s: [%s], [%s]", ip.c_str(),
                   gaiError != 0 ? gai_strerror(gaiError) : "Success", MMDB_strerror(mmdbError));
      return false;
    }
    return true;
  }

 private:
  CityDb() { std::memset(&mmdb_, 0, sizeof(mmdb_)); }
  MMDB_s mmdb_;
  bool open_ = false;
  // Failed lookups are kept here too, so a bad address is logged once while the database stays
  // open, not once per row.
  std::unordered_map<std::string, Place> places_;
};

// Reads the English country name. `country` is left unchanged when false is returned.
bool countryOf(MMDB_lookup_result_s& result, std::string& country) {
  if (!result.found_entry) {
    return false;
  }
  MMDB_entry_data_s data;
  // The null pointer ends the variable-length key path and must stay last. The type is checked
  // before the union member is read.
  if (MMDB_get_value(&result.entry, &data, "country", "names", "en", nullptr) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return false;
  }
  // The library's string points into the mapped file without a terminating zero, so the length
  // must be passed along.
  country.assign(data.utf8_string, data.data_size);
  return true;
}

// Accepts both floating-point widths the format can store; any other type counts as no coordinate.
// `value` is written only on success.
bool coordinateOf(MMDB_lookup_result_s& result, const char* name, double& value) {
  if (!result.found_entry) {
    return false;
  }
  MMDB_entry_data_s data;
  if (MMDB_get_value(&result.entry, &data, "location", name, nullptr) != MMDB_SUCCESS || !data.has_data) {
    return false;
  }
  if (data.type == MMDB_DATA_TYPE_DOUBLE) {
    value = data.double_value;
    return true;
  }
  if (data.type == MMDB_DATA_TYPE_FLOAT) {
    value = data.float_value;
    return true;
  }
  return false;
}

// The returned reference stays valid while the database object lives, because an unordered_map
// does not move its elements when it grows and nothing here erases them.
const CityDb::Place& CityDb::place(const std::string& ip) {
  const auto found = places_.find(ip);
  if (found != places_.end()) {
    return found->second;
  }
  Place place;
  MMDB_lookup_result_s result;
  if (!lookup(ip, result)) {
    place.lookupError = true;
  } else {
    // An address absent from the database is no lookup error: both helpers check found_entry and
    // give false, which leaves the flags down.
    place.hasCountry = countryOf(result, place.country);
    place.hasCoordinates =
        coordinateOf(result, "latitude", place.latitude) && coordinateOf(result, "longitude", place.longitude);
  }
  return places_.emplace(ip, std::move(place)).first->second;
}

// How the rows of one call were placed, logged once per call: a line per
// row would put 10^4 to 10^5 lines into the system log for one dashboard
// view.
struct Placement {
  // Counts groups, not events. Source and destination are counted when the address is chosen,
  // before it is looked up, so the last two counters overlap them: of 10 groups, 6 by source, 3 by
  // destination and 1 skipped, the 2 without location data are among the 9 chosen.
  size_t source = 0;
  size_t destination = 0;
  size_t bothPrivate = 0;
  size_t unlocated = 0;
  size_t lookupErrors = 0;

  void log(const char* what) const {
    KIVO_LOG_INFO("%s: used source ip for %zu rows, destination ip for %zu, skipped %zu (both source/destination "
                  "is private ip), %zu without location data, %zu lookup errors",
                  what, source, destination, bothPrivate, unlocated, lookupErrors);
  }
};

using Group = DB::RangeGroup;

// The address of a group that can be placed: the source unless it is
// private, else the destination unless it is private.
const std::string* chooseAddress(const Group& group, Placement& placement) {
  // Only a return of 0 lets an address through. The pointer handed back refers into `group`, so it
  // must not outlive the group.
  if (KIVONetIsPrivateIP(group.ipSrc.c_str()) == 0) {
    ++placement.source;
    return &group.ipSrc;
  }
  if (KIVONetIsPrivateIP(group.ipDst.c_str()) == 0) {
    ++placement.destination;
    return &group.ipDst;
  }
  ++placement.bothPrivate;
  return nullptr;
}

// listEventsCount's rows as groups of one range.
std::vector<Group> groupsOfRows(const Json::Value& rows) {
  // Each group gets a one-element `counts`, which is why callers of this function pass range index
  // 0 to the placing functions.
  std::vector<Group> groups;
  groups.reserve(rows.size());
  for (const Json::Value& row : rows) {
    groups.push_back({row["ip_src"].asString(), row["ip_dst"].asString(), row["sig_name"].asString(),
                      row["sig_priority"].asString(), {row["count"].asInt()}});
  }
  return groups;
}

// Whether the router model is marked in map.conf for the legacy database.
bool useLegacyDatabase() {
  // Two lookups in a row: the router info file gives the model under "unique", and that model is
  // then the key searched in map.conf. A missing or empty value at either step selects the newer
  // database; only a value that parses to 1 selects the legacy one.
  char model[kValueBuffer] = {};
  const std::string info = Utils::resolvePath(Paths::kRouterInfo);
  if (KLIBCFileGetKeyValue(info.c_str(), "unique", model, sizeof(model), 0) <= 0) {
    return false;
  }
  char value[kValueBuffer] = {};
  const std::string mapConf = Utils::resolvePath(Paths::kMapConf);
  if (KLIBCFileGetKeyValue(mapConf.c_str(), model, value, sizeof(value), 0) <= 0) {
    return false;
  }
  return std::strtol(value, nullptr, 10) == 1;
}

// Opens the database only to see whether it can be opened; the temporary is destroyed at once. A
// later open can still fail, so callers check that one as well.
bool locationDatabaseOpens(bool legacy) {
  if (legacy) {
    return Geo::openLegacyCityDb(Utils::resolvePath(Paths::kGeoIpCityDat)) != nullptr;
  }
  return CityDb::open() != nullptr;
}

// The end is the moment of this call, not the moment the start was computed, so ranges of one
// answer may end slightly apart.
void setRangeTimes(Json::Value& out, const std::string& beginText) {
  out["begin"] = beginText;
  out["end"] = Utils::getNowTimestamp();
}

using LocationMerger = detail::LocationMerger<Json::Value>;

// `encode` travels with the signature into the JSON, so that the reader can tell encoded text from
// plain text.
struct PlacedRow {
  std::string signature;
  bool encode;
};

PlacedRow signatureOf(const Group& group) {
  if (Utils::isEncodeNeed(group.sigName)) {
    return {Utils::encode64(group.sigName), true};
  }
  return {group.sigName, false};
}

Json::Value locationEntry(const PlacedRow& placed, double lat, double lng, const std::string& country,
                          const std::string& ip, const Group& group, int count) {
  Json::Value entry(Json::objectValue);
  // StaticString makes JsonCpp keep the pointer to the key instead of copying it, which is valid
  // only for text that outlives the value, such as these literals.
  entry[Json::StaticString("signature")] = placed.signature;
  entry[Json::StaticString("encode")] = placed.encode;
  entry[Json::StaticString("lat")] = lat;
  entry[Json::StaticString("lng")] = lng;
  entry[Json::StaticString("country")] = country;
  // This is the address the group was placed by, so it holds the destination when the source was
  // private.
  entry[Json::StaticString("ip_src")] = ip;
  entry[Json::StaticString("priority")] = group.sigPriority;
  entry[Json::StaticString("count")] = count;
  return entry;
}

}  // namespace

// The range names are set before connecting, so they exist even when the connection fails; the
// session settings are then skipped.
DBCache::DBCache() : ranges{kAllLogs, kDays30, kDays7} {
  if (!db.connect()) {
    KIVO_LOG_ERR("Failed to connect db");
    return;
  }
  // The dashboard's statements each read the whole event store once:
  // compiling them to machine code costs more than it saves there. Their
  // joins and sorts of a million events run in batches and sorted runs
  // with 4 MB per step, measured as fast as with 8 MB and faster than with
  // 16 or 64 MB (one large in-memory step), and a router keeps the memory.
  // One statement each: a statement text holds exactly one.
  for (const char* setting : {"SET jit = off", "SET work_mem = '4MB'"}) {
    // A refused setting affects only speed and memory use, so it is logged and construction goes
    // on.
    if (!db.execCmd(setting)) {
      KIVO_LOG_WARN("Failed to set the dashboard's session settings");
    }
  }
}

DBCache::~DBCache() {
  if (db.isConnected()) {
    db.close();
  }
}

// Writes `beginText` and `begin` only on success. An unknown range name is an error, not a
// fallback to all events.
bool DBCache::transTvTimestamp(const std::string& range, std::string& beginText, long& begin) const {
  // Windows are measured in event time (ts_epoch, UNIX seconds): the zone
  // only affects how the start is shown.
  const long now = static_cast<long>(::time(nullptr));
  long start = 0;
  if (range == kDays7) {
    start = now - kDays7Seconds;
  } else if (range == kDays30) {
    start = now - kDays30Seconds;
  } else if (range == kAllLogs) {
    // The start value -1 separates two kinds of false from the query: 0 means there is no event
    // yet, anything else means the query failed.
    long first = -1;
    if (db.getFirstTimestamp(first)) {
      // Moves the start back by a tenth of the span covered, so that the oldest event does not sit
      // on the edge: with first = 1000 and now = 2000 the window starts at 1000 - 100 = 900.
      start = first - (now - first) / 10;
    } else if (first == 0) {
      start = 0;  // no event yet
    } else {
      KIVO_LOG_ERR("Failed to get first timestamp");
      return false;
    }
  } else {
    KIVO_LOG_ERR("Not supported time interval: %s", range.c_str());
    return false;
  }
  beginText = Utils::dateToStr(start);
  begin = start;
  return true;
}

// Anything but an array gives an empty set. Unknown elements are logged and dropped while the rest
// are kept, and duplicates collapse in the set.
std::set<std::string> DBCache::toStrDateRangeSet(const Json::Value& list) {
  std::set<std::string> chosen;
  if (!list.isArray()) {
    return chosen;
  }
  for (const Json::Value& element : list) {
    // The type is tested first because asString() throws for arrays and objects; the log line
    // below uses toStyledString(), which accepts every type.
    if (element.isString() && ranges.count(element.asString()) != 0) {
      chosen.insert(element.asString());
      continue;
    }
    KIVO_LOG_ERR("Unknown date range value: [%s]", element.toStyledString().c_str());
  }
  return chosen;
}

namespace {

using CountCall = bool (DB::*)(const Filter&, Json::Value&);

// Count rows {rowKey: text, "count": text} as the dashboard shows them:
// {rowKey, "count": number}, an empty class name shown as "others".
Json::Value shownCounts(const Json::Value& rows, const char* rowKey) {
  // Only class names get the "others" label; an empty address stays empty.
  const bool className = std::strcmp(rowKey, "sig_class_name") == 0;
  Json::Value list(Json::arrayValue);
  for (const Json::Value& row : rows) {
    Json::Value item(Json::objectValue);
    std::string key = row[rowKey].asString();
    if (className && key.empty()) {
      key = "others";
    }
    item[Json::StaticString(rowKey)] = std::move(key);
    // Counts arrive as decimal text and leave as 64-bit numbers: "42" becomes 42.
    item[Json::StaticString("count")] =
        static_cast<Json::Int64>(std::strtoll(row["count"].asCString(), nullptr, 10));
    list.append(std::move(item));
  }
  return list;
}

// One per-range count: rows of {rowKey, "count"} into out[outputKey].
bool rangeCount(DBCache& cache, DB& db, const std::string& range, Json::Value& out, CountCall call,
                const char* rowKey, const char* outputKey, const char* failure) {
  // Shared by the five single-range count methods, which differ only in the query called and the
  // keys used. `out` is touched only after both the time translation and the query succeeded, and
  // keys already in it are kept.
  std::string beginText;
  long begin = 0;
  if (!cache.transTvTimestamp(range, beginText, begin)) {
    KIVO_LOG_ERR("Failed to translate timestamp");
    return false;
  }
  Filter filter;
  filter.setAfterTimestamp(begin);
  Json::Value rows;
  if (!(db.*call)(filter, rows)) {
    KIVO_LOG_ERR("%s", failure);
    return false;
  }
  out[outputKey] = shownCounts(rows, rowKey);
  setRangeTimes(out, beginText);
  return true;
}

}  // namespace

bool DBCache::getClassName(const std::string& range, Json::Value& out) {
  return rangeCount(*this, db, range, out, &DB::getClassNameCount, "sig_class_name", "class_name",
                    "Failed to get class name count");
}

bool DBCache::getSource(const std::string& range, Json::Value& out) {
  return rangeCount(*this, db, range, out, &DB::getSourceCount, "ip_src", "ip_src", "Failed to get source count");
}

bool DBCache::getDestination(const std::string& range, Json::Value& out) {
  return rangeCount(*this, db, range, out, &DB::getDestinationCount, "ip_dst", "ip_dst",
                    "Failed to get destination count");
}

// The rows still carry "ip_src"; only the output key differs, so these counts can stand beside the
// ordinary source counts in the same object.
bool DBCache::getBotnetSource(const std::string& range, Json::Value& out) {
  return rangeCount(*this, db, range, out, &DB::getBotnetSourceCount, "ip_src", "botnet_ip_src",
                    "Failed to get source count");
}

bool DBCache::getBotnetDestination(const std::string& range, Json::Value& out) {
  return rangeCount(*this, db, range, out, &DB::getBotnetDestinationCount, "ip_dst", "botnet_ip_dst",
                    "Failed to get destination count");
}

// Common first step of the country and location methods. On a failed query `beginText` is already
// set, but the callers return without using it.
bool DBCache::rangeEventCounts(const std::string& range, std::string& beginText, Json::Value& rows) {
  long begin = 0;
  if (!transTvTimestamp(range, beginText, begin)) {
    return false;
  }
  Filter filter;
  filter.setAfterTimestamp(begin);
  return db.listEventsCount(filter, rows);
}

// False means that the time range or the query failed. An unavailable City database still gives
// true, with an empty "country_src".
bool DBCache::getSourceCountry(const std::string& range, Json::Value& out) {
  std::string beginText;
  Json::Value rows;
  if (!rangeEventCounts(range, beginText, rows)) {
    return false;
  }
  placeCountries(rows, beginText, out);
  return true;
}

namespace {

// "country_src" (sums per source country) of range `range` of `groups`
// into `out`, with an open City database.
void placeCountriesWith(CityDb& city, const std::vector<Group>& groups, size_t range, const std::string& beginText,
                        Json::Value& out) {
  // The ordered map lists countries by name, and the 64-bit sums leave room for many int counts. A
  // group with a private source adds to the country of its destination.
  std::map<std::string, Json::Int64> countries;
  Placement placement;
  for (const Group& group : groups) {
    // Groups may come from one pass over several ranges, so one can have no event in this range.
    // It is skipped before `placement` is touched, which keeps the logged numbers to this range.
    const int count = group.counts[range];
    if (count == 0) {
      continue;
    }
    const std::string* ip = chooseAddress(group, placement);
    if (ip == nullptr) {
      continue;
    }
    const CityDb::Place& place = city.place(*ip);
    if (place.lookupError) {
      ++placement.lookupErrors;
      continue;
    }
    if (!place.hasCountry) {
      ++placement.unlocated;
      continue;
    }
    countries[place.country] += count;
  }
  placement.log("Source countries");
  Json::Value list(Json::arrayValue);
  for (const auto& [country, count] : countries) {
    Json::Value item(Json::objectValue);
    item[Json::StaticString("country_src")] = country;
    item[Json::StaticString("count")] = count;
    list.append(std::move(item));
  }
  out["country_src"] = std::move(list);
  setRangeTimes(out, beginText);
}

// "location" (the map's entries) of range `range` of `groups` into `out`;
// `locate` gives an address's (country, latitude, longitude), false when
// it cannot be placed (counted in the placement).
template <typename Locate>
void placeLocations(const std::vector<Group>& groups, size_t range, const std::string& beginText, Json::Value& out,
                    const char* what, Locate locate) {
  // Entries reach `list` only through the merger, so the list may be moved into `out` only after
  // the loop is done.
  Json::Value list(Json::arrayValue);
  LocationMerger merger(list);
  Placement placement;
  for (const Group& group : groups) {
    const int count = group.counts[range];
    if (count == 0) {
      continue;
    }
    const std::string* ip = chooseAddress(group, placement);
    if (ip == nullptr) {
      continue;
    }
    std::string country;
    double lat = 0;
    double lng = 0;
    if (!locate(*ip, country, lat, lng, placement)) {
      continue;
    }
    const PlacedRow placed = signatureOf(group);
    // A full entry is built only when the merger has none to take this count. Coordinates and
    // priority are not passed to merge(), so those of the first group with this signature and
    // address stand.
    if (!merger.merge(placed.signature, *ip, Json::Value(count))) {
      merger.append(placed.signature, *ip, locationEntry(placed, lat, lng, country, *ip, group, count));
    }
  }
  placement.log(what);
  out["location"] = std::move(list);
  setRangeTimes(out, beginText);
}

// placeLocations with an open City database.
void placeLocationsWith(CityDb& city, const std::vector<Group>& groups, size_t range, const std::string& beginText,
                        Json::Value& out) {
  placeLocations(groups, range, beginText, out, "Map locations",
                 [&city](const std::string& ip, std::string& country, double& lat, double& lng, Placement& placement) {
                   // The map needs a point to draw, so a place with a country but no coordinates
                   // is left out here, although the country sums would count it.
                   const CityDb::Place& place = city.place(ip);
                   if (place.lookupError) {
                     ++placement.lookupErrors;
                     return false;
                   }
                   if (!place.hasCountry || !place.hasCoordinates) {
                     ++placement.unlocated;
                     return false;
                   }
                   country = place.country;
                   lat = place.latitude;
                   lng = place.longitude;
                   return true;
                 });
}

// placeLocations with the legacy City database.
void placeLegacyLocations(const std::vector<Group>& groups, size_t range, const std::string& beginText,
                          Json::Value& out) {
  // Opened anew on each call, so getMapData() opens it once per range. An open failure still
  // produces the list and both times, keeping the answer's shape.
  std::unique_ptr<Geo::LegacyCityDb> city = Geo::openLegacyCityDb(Utils::resolvePath(Paths::kGeoIpCityDat));
  if (city == nullptr) {
    KIVO_LOG_WARN("Failed to open geoip db");
    out["location"] = Json::Value(Json::arrayValue);
    setRangeTimes(out, beginText);
    return;
  }
  placeLocations(groups, range, beginText, out, "Map locations (legacy database)",
                 [&city](const std::string& ip, std::string& country, double& lat, double& lng, Placement& placement) {
                   Geo::Location location;
                   if (!city->lookup(ip, location)) {
                     // The legacy lookup reports only success or failure, so every miss counts as
                     // unlocated and the lookup error counter stays 0 in this log line.
                     ++placement.unlocated;
                     return false;
                   }
                   country = location.country;
                   lat = location.latitude;
                   lng = location.longitude;
                   return true;
                 });
}

}  // namespace

void DBCache::placeCountries(const Json::Value& rows, const std::string& beginText, Json::Value& out) {
  std::unique_ptr<CityDb> city = CityDb::open();
  if (city == nullptr) {
    KIVO_LOG_WARN("Failed to open geoip db");
    out["country_src"] = Json::Value(Json::arrayValue);
    setRangeTimes(out, beginText);
    return;
  }
  placeCountriesWith(*city, groupsOfRows(rows), 0, beginText, out);
}

// The choice is read from the configuration files on each call, so a change there takes effect
// without rebuilding this object. Both branches run the same event query and differ only in the
// database that places the rows.
bool DBCache::getLocation(const std::string& range, Json::Value& out) {
  return useLegacyDatabase() ? getLocationByV1(range, out) : getLocationByV2(range, out);
}

bool DBCache::getLocationByV2(const std::string& range, Json::Value& out) {
  std::string beginText;
  Json::Value rows;
  if (!rangeEventCounts(range, beginText, rows)) {
    return false;
  }
  placeLocationsV2(rows, beginText, out);
  return true;
}

void DBCache::placeLocationsV2(const Json::Value& rows, const std::string& beginText, Json::Value& out) {
  std::unique_ptr<CityDb> city = CityDb::open();
  if (city == nullptr) {
    KIVO_LOG_WARN("Failed to open geoip db");
    out["location"] = Json::Value(Json::arrayValue);
    setRangeTimes(out, beginText);
    return;
  }
  placeLocationsWith(*city, groupsOfRows(rows), 0, beginText, out);
}

bool DBCache::getLocationByV1(const std::string& range, Json::Value& out) {
  std::string beginText;
  Json::Value rows;
  if (!rangeEventCounts(range, beginText, rows)) {
    return false;
  }
  placeLocationsV1(rows, beginText, out);
  return true;
}

void DBCache::placeLocationsV1(const Json::Value& rows, const std::string& beginText, Json::Value& out) {
  placeLegacyLocations(groupsOfRows(rows), 0, beginText, out);
}

// Fills both vectors in the order of `names`, so index i means the same range in all three. It
// stops at the first failure, when beginTexts.size() is the index of the failing name;
// getMapData() relies on this for its log line.
bool DBCache::rangeBounds(const std::vector<std::string>& names, std::vector<std::string>& beginTexts,
                          std::vector<long>& bounds) const {
  beginTexts.clear();
  bounds.clear();
  for (const std::string& range : names) {
    std::string beginText;
    long begin = 0;
    if (!transTvTimestamp(range, beginText, begin)) {
      return false;
    }
    beginTexts.push_back(beginText);
    bounds.push_back(begin);
  }
  return true;
}

bool DBCache::getMapData(Json::Value& out, const Json::Value& requested) {
  out = Json::Value(Json::objectValue);
  // Null or an empty list asks for every range. A non-empty list holding only unknown names
  // selects none, not all.
  const std::set<std::string> chosen = requested.size() > 0 ? toStrDateRangeSet(requested) : ranges;
  const std::vector<std::string> names(chosen.begin(), chosen.end());
  // An absent location database is reported once, not once per range.
  const bool legacy = useLegacyDatabase();
  const bool located = locationDatabaseOpens(legacy);
  if (!located) {
    KIVO_LOG_WARN("Failed to open geoip db");
  }
  std::vector<std::string> beginTexts;
  std::vector<long> bounds;
  if (!rangeBounds(names, beginTexts, bounds)) {
    KIVO_LOG_ERR("Failed to get location output of %s", names[beginTexts.size()].c_str());
    return false;
  }
  // Every range's groups come from one pass over the events.
  std::vector<DB::RangeGroup> groups;
  // Without a location database the groups would have no use, so the pass over the events is
  // skipped and each range gets an empty list below.
  if (located && !db.groupCountsByRanges(bounds, groups)) {
    KIVO_LOG_ERR("Failed to get location output of %s", names.empty() ? "" : names.front().c_str());
    return false;
  }
  // One open City database places every range's rows, each address
  // looked up once.
  std::unique_ptr<CityDb> city = located && !legacy ? CityDb::open() : nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    // The assignment yields a reference to the member stored in `out`, so the calls below fill the
    // answer in place. Index i also selects counts[i] in each group, because the bounds were built
    // in the order of `names`.
    Json::Value& range = out[names[i]] = Json::Value(Json::objectValue);
    if (!located) {
      range["location"] = Json::Value(Json::arrayValue);
      setRangeTimes(range, beginTexts[i]);
    } else if (legacy) {
      placeLegacyLocations(groups, i, beginTexts[i], range);
    } else if (city != nullptr) {
      placeLocationsWith(*city, groups, i, beginTexts[i], range);
    } else {
      // The first check succeeded but the second open did not; the range keeps its usual shape
      // with an empty list.
      KIVO_LOG_WARN("Failed to open geoip db");
      range["location"] = Json::Value(Json::arrayValue);
      setRangeTimes(range, beginTexts[i]);
    }
  }
  return true;
}

// Uses the newer City database whatever map.conf says. Unlike in getMapData(), the query runs even
// when that database is missing, since the five counts do not depend on it.
bool DBCache::getStatisticData(Json::Value& out) {
  out = Json::Value(Json::objectValue);
  const bool located = locationDatabaseOpens(false);
  if (!located) {
    KIVO_LOG_WARN("Failed to open geoip db");
  }
  const std::vector<std::string> names(ranges.begin(), ranges.end());
  std::vector<std::string> beginTexts;
  std::vector<long> bounds;
  if (!rangeBounds(names, beginTexts, bounds)) {
    KIVO_LOG_ERR("Failed to translate timestamp");
    KIVO_LOG_ERR("Failed to get class name output");
    return false;
  }
  // One pass over the events serves every range: the five counts and the
  // groups that the countries are placed from.
  std::vector<DB::RangeStatistics> counts;
  std::vector<DB::RangeGroup> groups;
  if (!db.getStatisticCountsByRanges(bounds, counts, groups)) {
    KIVO_LOG_ERR("Failed to get class name output");
    return false;
  }
  // One open City database places every range's groups, each address
  // looked up once.
  std::unique_ptr<CityDb> city = located ? CityDb::open() : nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    Json::Value& stats = out[names[i]] = Json::Value(Json::objectValue);
    stats["class_name"] = shownCounts(counts[i].className, "sig_class_name");
    stats["ip_src"] = shownCounts(counts[i].source, "ip_src");
    stats["ip_dst"] = shownCounts(counts[i].destination, "ip_dst");
    stats["botnet_ip_src"] = shownCounts(counts[i].botnetSource, "ip_src");
    stats["botnet_ip_dst"] = shownCounts(counts[i].botnetDestination, "ip_dst");
    // Needed by the two branches that place nothing; placeCountriesWith() sets the same start
    // again with a fresh end.
    setRangeTimes(stats, beginTexts[i]);
    if (!located) {
      stats["country_src"] = Json::Value(Json::arrayValue);
    } else if (city != nullptr) {
      placeCountriesWith(*city, groups, i, beginTexts[i], stats);
    } else {
      KIVO_LOG_WARN("Failed to open geoip db");
      stats["country_src"] = Json::Value(Json::arrayValue);
    }
  }
  return true;
}

// `out` is replaced only at the end, so a failure leaves it as it was, whereas getMapData() and
// getStatisticData() clear theirs first.
bool DBCache::getTrendsData(Json::Value& out) {
  const long tz = Utils::getTimeZoneOffset();
  const long now = static_cast<long>(::time(nullptr));
  std::string beginText;
  long begin = 0;
  if (!transTvTimestamp(kDays7, beginText, begin)) {
    KIVO_LOG_ERR("Bad time parameter [%s]", kDays7);
    return false;
  }
  // Buckets are keyed by local-shifted time (ts_epoch + tz), as the event
  // distribution groups them; the first bucket is the one holding the
  // window's start, counted from just after its own start.
  const long start = (begin + tz) / kTrendBucket * kTrendBucket;
  Filter filter;
  // The bucket start is in shifted time and must be turned back into UNIX seconds for the filter.
  // With tz = 3600 and begin = 100000, 103600 / 28800 gives 3, start is 86400 and the filter gets
  // 82800.
  filter.setAfterTimestamp(start - tz);
  Json::Value buckets;
  if (!db.getEventDistribution(filter, static_cast<int>(kTrendBucket), buckets)) {
    KIVO_LOG_ERR("Failed to get event distribution");
    return false;
  }
  // Severity, then bucket start in shifted time. The keys must be on the same grid as `off` in the
  // loop below, or a bucket would read as 0.
  std::map<std::string, std::map<long, unsigned long long>> counts;
  for (const char* severity : {"low", "medium", "high"}) {
    for (const Json::Value& bucket : buckets[severity]) {
      const long key = std::strtol(bucket["date_begin"].asString().c_str(), nullptr, 10);
      // Priorities 3 and 4 are both "low": their rows of one bucket add up.
      counts[severity][key] += std::strtoull(bucket["count"].asString().c_str(), nullptr, 10);
    }
  }
  auto countAt = [&counts](const char* severity, long key) -> unsigned long long {
    // Indexing by severity creates an empty map when there were no such events, but the bucket is
    // searched with find(), so reading adds no buckets.
    const auto& bySeverity = counts[severity];
    const auto found = bySeverity.find(key);
    return found == bySeverity.end() ? 0 : found->second;
  };
  Json::Value trends(Json::arrayValue);
  // Every bucket is written, with zeros when nothing happened, so the series has no gaps. Seven
  // days are 21 buckets; as the start is rounded down, there are usually 22, and the last one may
  // end in the future.
  for (long off = start; off < now + tz; off += kTrendBucket) {
    Json::Value item(Json::objectValue);
    // dateToStr() takes UNIX seconds, so the shift used for grouping is removed first.
    item["begin"] = Utils::dateToStr(off - tz);
    item["end"] = Utils::dateToStr(off - tz + kTrendBucket);
    const unsigned long long low = countAt("low", off);
    const unsigned long long medium = countAt("medium", off);
    const unsigned long long high = countAt("high", off);
    item["low"] = Json::UInt64(low);
    item["medium"] = Json::UInt64(medium);
    item["high"] = Json::UInt64(high);
    item["total"] = Json::UInt64(low + medium + high);
    trends.append(item);
  }
  out = Json::Value(Json::objectValue);
  out["trends"] = trends;
  // The first bucket's start, which can be up to eight hours before the seven-day window begins;
  // `beginText` would not match the first item.
  out["begin"] = Utils::dateToStr(start - tz);
  out["end"] = Utils::getNowTimestamp();
  return true;
}

}  // namespace KIVO::IPS
