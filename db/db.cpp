#include "db/db.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db/pg_result.h"
#include "db/transaction.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/signature_utils.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS {
namespace {

using detail::field;
using detail::PgResult;
using detail::rowCount;
using detail::runLogged;
using Utils::StringUtils;

constexpr size_t kStatementBuffer = 1024;

// printf into a buffer of `size` bytes, for statements whose content is
// bounded: false when the text would not fit whole (it is then never sent).
// Statements that carry a filter are sized to their content instead.
bool formatFixed(std::string& out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool formatFixed(std::string& out, size_t size, const char* format, ...) {
  std::vector<char> buffer(size);
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer.data(), size, format, args);
  va_end(args);
  if (length < 0 || static_cast<size_t>(length) >= size) {
    KIVO_LOG_ERR("Statement does not fit in %zu bytes", size);
    return false;
  }
  out.assign(buffer.data(), static_cast<size_t>(length));
  return true;
}

std::string dotted(const std::string& integerText) {
  return Utils::intToIPv4(std::strtoul(integerText.c_str(), nullptr, 10));
}

// "" (unknown) or a valid MAC in its stored form; false for anything else.
bool eventMac(const std::string& text, std::string& mac) {
  mac = Utils::canonicalMac(text);
  return text.empty() || !mac.empty();
}

// Removes whatever is at `path` (a stale file or a planted link) and
// creates an empty file only this process may touch, never following a
// link. The descriptor stays open for the hand-over to the server and back.
int createExportFile(const std::string& path) {
  Utils::FreshFileFailure failure = Utils::FreshFileFailure::kNone;
  Utils::FileDescriptor fd = Utils::FileUtils::CreateFresh(path, 0600, &failure);
  if (failure == Utils::FreshFileFailure::kRemove) {
    KIVO_LOG_ERR("Failed to remove stale export file %s: %s", path.c_str(), std::strerror(errno));
  } else if (failure == Utils::FreshFileFailure::kCreate) {
    KIVO_LOG_ERR("Failed to create export file %s: %s", path.c_str(), std::strerror(errno));
  }
  return fd.release();
}

// The server runs as its own user and writes the file itself. The file is
// handed to that user while it writes (owner-only); a process that cannot
// give files away lets the server write it through the mode instead. Either
// way the finished file is this process's, readable by all and writable by
// nobody else.
class ExportFile {
 public:
  ExportFile(const std::string& path, int fd) : path_(path), fd_(fd) {}
  ~ExportFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!kept_) {
      ::unlink(path_.c_str());
    }
  }
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  bool openToServer(uid_t server) {
    if (server == ::geteuid()) {
      return true;
    }
    if (server != static_cast<uid_t>(-1) && ::fchown(fd_, server, static_cast<gid_t>(-1)) == 0) {
      return true;
    }
    if (::fchmod(fd_, 0666) != 0) {
      KIVO_LOG_ERR("Failed to open export file %s to the server: %s", path_.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }

  bool takeBack() {
    struct stat info = {};
    if (::fstat(fd_, &info) != 0 ||
        (info.st_uid != ::geteuid() && ::fchown(fd_, ::geteuid(), static_cast<gid_t>(-1)) != 0) ||
        ::fchmod(fd_, 0644) != 0) {
      KIVO_LOG_ERR("Failed to take back export file %s: %s", path_.c_str(), std::strerror(errno));
      return false;
    }
    kept_ = true;
    return true;
  }

 private:
  std::string path_;
  int fd_;
  bool kept_ = false;
};

// The user the server runs as: the owner of its data folder; -1 when it
// cannot be told.
uid_t serverUser(const DB& db) {
  pg_result* raw = nullptr;
  const bool ok = db.execCmd("SELECT current_setting('data_directory')", &raw, true) && db.isCommandSuccess(raw);
  PgResult result(raw);
  struct stat info = {};
  if (!ok || rowCount(result.get()) == 0 || ::stat(field(result.get(), 0, 0).c_str(), &info) != 0) {
    return static_cast<uid_t>(-1);
  }
  return info.st_uid;
}

}  // namespace

DB::DB() = default;

DB::~DB() {
  if (conn != nullptr) {
    close();
  }
}

namespace {

// The event count of the statement whose conditions (the text after
// "FROM event") are `conditions`.
bool countWhere(const DB& db, const std::string& conditions, int& count) {
  const std::string sql = "SELECT COUNT(1) FROM event " + conditions + " ";
  PgResult result = runLogged(db, sql);
  if (!result) {
    return false;
  }
  count = static_cast<int>(std::strtoll(field(result.get(), 0, "count").c_str(), nullptr, 10));
  return true;
}

// The event list of the statement whose conditions (the text after
// "FROM event") are `conditions`.
bool listWhere(const DB& db, const std::string& conditions, int offset, int limit, Json::Value& events) {
  std::string zone;
  try {
    zone = Utils::TimeUtils::getTimezone();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to get timezone with exception %s", e.what());
    return false;
  }
  std::string order = "ORDER BY timestamp DESC";
  if (offset != 0 || limit != 0) {
    order = StringUtils::format("ORDER BY timestamp DESC OFFSET %d LIMIT %d", offset, limit);
  }
  const std::string sql =
      "SELECT selected.*, ip_src, ip_dst, sig_class.*, src.device_name as device_src, dst.device_name as device_dst "
      "FROM (SELECT event.*, timestamp::timestamptz at time zone '" +
      StringUtils::escapeSqlLiteral(zone) + "' as time FROM event " + conditions + order +
      ") AS selected INNER JOIN sig_class USING (sig_class_id) INNER JOIN iphdr USING (sid, cid) LEFT OUTER JOIN "
      "device AS src ON selected.mac_src = src.mac LEFT OUTER JOIN device AS dst ON selected.mac_dst = dst.mac "
      "ORDER BY timestamp DESC";
  pg_result* raw = nullptr;
  const bool ok = db.execCmd(sql, &raw, false);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsql command %s", sql.c_str());
    return false;
  }
  Json::Value list(Json::arrayValue);
  const pg_result* r = result.get();
  for (int row = 0; row < rowCount(r); ++row) {
    Json::Value item(Json::objectValue);
    for (const char* key : {"sid", "sig_priority", "impact_flag"}) {
      item[key] = static_cast<int>(std::strtol(field(r, row, key).c_str(), nullptr, 10));
    }
    for (const char* key : {"cid", "sig_sid", "sig_rev"}) {
      item[key] = static_cast<Json::Int64>(std::strtoll(field(r, row, key).c_str(), nullptr, 10));
    }
    item["ip_src"] = dotted(field(r, row, "ip_src"));
    item["ip_dst"] = dotted(field(r, row, "ip_dst"));
    for (const char* key : {"sig_class_name", "device_src", "device_dst"}) {
      item[key] = field(r, row, key);
    }
    item["timestamp"] = db.transTimestamp(field(r, row, "time"));
    item["timezone"] = zone;
    list.append(std::move(item));
  }
  events.swap(list);
  return true;
}

}  // namespace

bool DB::countEvents(const Filter& filter, int& count) {
  return countWhere(*this, filter.toStringForCount(), count);
}

bool DB::listEvents(const Filter& filter, int offset, int limit, Json::Value& events) {
  // A page is read newest first and stops when it is full; the whole list
  // reads every selected event.
  const bool page = offset != 0 || limit != 0;
  return listWhere(*this, page ? filter.toStringForPage() : filter.toStringForCount(), offset, limit, events);
}

bool DB::countEventsJoined(const Filter& filter, int& count) { return countWhere(*this, filter.toString(), count); }

bool DB::listEventsJoined(const Filter& filter, int offset, int limit, Json::Value& events) {
  return listWhere(*this, filter.toString(), offset, limit, events);
}

namespace {

// The name, class and priority a group of events is shown with: those of
// the ruleset signature, else of the generated copy, else the events' own.
// `groups` names the grouped rows; their columns sig_sid, sig_rev,
// sig_class_id and sig_name are read.
std::string shownName(const std::string& groups) {
  return "COALESCE(s.sig_name, ms.sig_name, " + groups + ".sig_name)";
}
std::string signatureJoins(const std::string& groups) {
  return " LEFT JOIN signature s ON s.sig_sid = " + groups + ".sig_sid AND s.sig_rev = " + groups +
         ".sig_rev LEFT JOIN modified_signature ms ON ms.sig_sid = " + groups + ".sig_sid AND ms.sig_rev = " + groups +
         ".sig_rev INNER JOIN sig_class ON sig_class.sig_class_id = COALESCE(s.sig_class_id, ms.sig_class_id, " +
         groups + ".sig_class_id)";
}

// One grouped row as listEventsCount shows it, without its count; the
// keys are static texts (no copy per row).
Json::Value groupRow(const pg_result* r, int row, int src, int dst, int name, int priority) {
  Json::Value item(Json::objectValue);
  item[Json::StaticString("ip_src")] = dotted(field(r, row, src));
  item[Json::StaticString("ip_dst")] = dotted(field(r, row, dst));
  item[Json::StaticString("sig_priority")] = field(r, row, priority);
  item[Json::StaticString("sig_name")] = field(r, row, name);
  return item;
}

// The condition of one look-back range on event time; 0 is no bound, as a
// filter without an after-time has none.
std::string rangeCondition(long bound) { return bound == 0 ? "TRUE" : "ts_epoch > " + std::to_string(bound); }

// The WHERE clause that keeps the events of any of the ranges.
std::string anyRangeClause(const std::vector<long>& bounds) {
  long lowest = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (bounds[i] == 0) {
      return "";
    }
    lowest = i == 0 ? bounds[i] : std::min(lowest, bounds[i]);
  }
  return "WHERE ts_epoch > " + std::to_string(lowest) + " ";
}

// "count(*) FILTER (WHERE ...) AS c0, ..." with one column per range, or,
// for `sum`, the sums of those columns.
std::string rangeCountColumns(const std::vector<long>& bounds, bool sum) {
  std::string text;
  for (size_t i = 0; i < bounds.size(); ++i) {
    const std::string name = "c" + std::to_string(i);
    text += i == 0 ? "" : ", ";
    text += sum ? "sum(" + name + ") AS " + name
                : "count(*) FILTER (WHERE " + rangeCondition(bounds[i]) + ") AS " + name;
  }
  return text;
}

// ", c0, c1, ..." for the ranges.
std::string rangeColumnNames(const std::vector<long>& bounds) {
  std::string text;
  for (size_t i = 0; i < bounds.size(); ++i) {
    text += ", c" + std::to_string(i);
  }
  return text;
}

// The events of every range grouped as listEventsCount groups them, with
// one count per range; `join` is how the packet header is joined.
//
// The joined rows are read through a UNION ALL whose second branch is
// empty (the planner drops it), so that the six grouping columns belong to
// one relation: the planner then estimates at most a tenth of the rows as
// groups, instead of the product of the two tables' distinct values
// clamped to the row count (a million groups where a million events have
// about 30,000). With that estimate each parallel worker can hash its
// share into groups (see DB::runHashGrouped) instead of sorting it.
std::string groupedByRanges(const std::vector<long>& bounds, const char* join) {
  const std::string columns = "sig_sid, sig_rev, sig_class_id, ip_src, ip_dst, sig_name";
  const std::string joined = " FROM event " + std::string(join) + " iphdr USING (sid,cid) ";
  return "SELECT " + columns + ", " + rangeCountColumns(bounds, false) + " FROM (SELECT " + columns + ", ts_epoch" +
         joined + anyRangeClause(bounds) + "UNION ALL SELECT " + columns + ", ts_epoch" + joined +
         "WHERE FALSE) AS joined GROUP BY " + columns;
}

// Count column `column` of a row as its decimal text, "" when it is zero
// (the group has no event in that range).
std::string rangeCount(const pg_result* r, int row, int column) {
  const std::string count = field(r, row, column);
  return count.empty() || count == "0" ? "" : count;
}

// Appends `item` to the lists of the ranges whose count (columns from
// `firstCount` on) is not zero, with that count set by `setCount`; the
// last list takes the item itself.
template <typename SetCount>
void appendPerRange(const pg_result* r, int row, int firstCount, Json::Value& item,
                    std::vector<Json::Value*>& lists, SetCount setCount) {
  int last = -1;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!rangeCount(r, row, firstCount + static_cast<int>(i)).empty()) {
      last = static_cast<int>(i);
    }
  }
  for (int i = 0; i <= last; ++i) {
    const std::string count = rangeCount(r, row, firstCount + i);
    if (count.empty()) {
      continue;
    }
    setCount(item, count);
    if (i == last) {
      lists[static_cast<size_t>(i)]->append(std::move(item));
    } else {
      lists[static_cast<size_t>(i)]->append(item);
    }
  }
}

// One group of a per-range statement: its shown fields from the columns
// named, its counts from `firstCount` on, one per range.
DB::RangeGroup rangeGroup(const pg_result* r, int row, int src, int dst, int name, int priority, int firstCount,
                          size_t ranges) {
  DB::RangeGroup group;
  group.ipSrc = dotted(field(r, row, src));
  group.ipDst = dotted(field(r, row, dst));
  group.sigName = field(r, row, name);
  group.sigPriority = field(r, row, priority);
  group.counts.reserve(ranges);
  for (size_t i = 0; i < ranges; ++i) {
    group.counts.push_back(static_cast<int>(std::strtol(field(r, row, firstCount + static_cast<int>(i)).c_str(),
                                                        nullptr, 10)));
  }
  return group;
}

void setGroupCount(Json::Value& item, const std::string& count) {
  item[Json::StaticString("count")] = static_cast<int>(std::strtol(count.c_str(), nullptr, 10));
}

}  // namespace

bool DB::listEventsCount(const Filter& filter, Json::Value& rows) {
  const std::string sql =
      "SELECT ip_src, ip_dst, " + shownName("grouped") +
      " AS sig_name, sig_priority, count FROM (SELECT sig_sid, sig_rev, sig_class_id, sig_name, ip_src, ip_dst, "
      "COUNT(*) FROM event INNER JOIN iphdr USING (sid,cid) " + filter.toString() +
      " GROUP BY sig_sid, sig_rev, sig_class_id, sig_name, ip_src, ip_dst) AS grouped" + signatureJoins("grouped");
  PgResult result = runLogged(*this, sql);
  if (!result) {
    return false;
  }
  Json::Value list(Json::arrayValue);
  const pg_result* r = result.get();
  for (int row = 0; row < rowCount(r); ++row) {
    Json::Value item = groupRow(r, row, 0, 1, 2, 3);
    setGroupCount(item, field(r, row, 4));
    list.append(std::move(item));
  }
  rows.swap(list);
  return true;
}

bool DB::listEventsCountByRanges(const std::vector<long>& bounds, std::vector<Json::Value>& rowsPerRange) {
  std::vector<RangeGroup> groups;
  if (!groupCountsByRanges(bounds, groups)) {
    return false;
  }
  std::vector<Json::Value> lists;
  for (size_t i = 0; i < bounds.size(); ++i) {
    lists.push_back(rangeRows(groups, i));
  }
  rowsPerRange.swap(lists);
  return true;
}

bool DB::groupCountsByRanges(const std::vector<long>& bounds, std::vector<RangeGroup>& groups) {
  if (bounds.empty()) {
    groups.clear();
    return true;
  }
  // The grouping, joins and columns of listEventsCount, with one count per
  // range: a group belongs to a range's rows when it has events there.
  const std::string sql = "SELECT ip_src, ip_dst, " + shownName("grouped") + " AS sig_name, sig_priority" +
                          rangeColumnNames(bounds) + " FROM (" + groupedByRanges(bounds, "INNER JOIN") +
                          ") AS grouped" + signatureJoins("grouped");
  PgResult result(runHashGrouped(sql));
  if (!result) {
    return false;
  }
  std::vector<RangeGroup> out;
  const pg_result* r = result.get();
  out.reserve(static_cast<size_t>(rowCount(r)));
  for (int row = 0; row < rowCount(r); ++row) {
    out.push_back(rangeGroup(r, row, 0, 1, 2, 3, 4, bounds.size()));
  }
  groups.swap(out);
  return true;
}

Json::Value DB::rangeRows(const std::vector<RangeGroup>& groups, size_t range) {
  Json::Value rows(Json::arrayValue);
  for (const RangeGroup& group : groups) {
    if (range >= group.counts.size() || group.counts[range] == 0) {
      continue;
    }
    Json::Value item(Json::objectValue);
    item[Json::StaticString("ip_src")] = group.ipSrc;
    item[Json::StaticString("ip_dst")] = group.ipDst;
    item[Json::StaticString("sig_priority")] = group.sigPriority;
    item[Json::StaticString("sig_name")] = group.sigName;
    item[Json::StaticString("count")] = group.counts[range];
    rows.append(std::move(item));
  }
  return rows;
}

bool DB::getStatisticCountsByRanges(const std::vector<long>& bounds, std::vector<RangeStatistics>& perRange,
                                    std::vector<RangeGroup>& groups) {
  if (bounds.empty()) {
    perRange.clear();
    groups.clear();
    return true;
  }
  // One pass over the events groups them as listEventsCount does; every
  // count then sums those groups. The packet header is joined outside-in
  // so that events count by class whether or not their header row is
  // there, as the class count (which does not read it) does; the other
  // counts keep to groups with a header (its addresses are never NULL).
  const std::string sums = rangeCountColumns(bounds, true);
  const std::string sql =
      "WITH g AS MATERIALIZED (" + groupedByRanges(bounds, "LEFT JOIN") + ") "
      "SELECT 0 AS kind, sig_class_name AS key, NULL::bigint AS src, NULL::bigint AS dst, NULL::text AS name, "
      "NULL::integer AS priority, " + sums + " FROM g INNER JOIN sig_class USING (sig_class_id) "
      "GROUP BY sig_class_name "
      "UNION ALL SELECT CASE WHEN sig_name ILIKE '%CNC%' THEN 3 ELSE 1 END, ip_src::text, NULL, NULL, NULL, NULL, " +
      sums + " FROM g WHERE ip_src IS NOT NULL GROUP BY 1, ip_src "
      "UNION ALL SELECT CASE WHEN sig_name ILIKE '%CNC%' THEN 4 ELSE 2 END, ip_dst::text, NULL, NULL, NULL, NULL, " +
      sums + " FROM g WHERE ip_dst IS NOT NULL GROUP BY 1, ip_dst "
      "UNION ALL SELECT 5, NULL, g.ip_src, g.ip_dst, " + shownName("g") + ", sig_priority" + rangeColumnNames(bounds) +
      " FROM g" + signatureJoins("g") + " WHERE g.ip_src IS NOT NULL ORDER BY kind, key";
  PgResult result(runHashGrouped(sql));
  if (!result) {
    return false;
  }
  std::vector<RangeStatistics> out(bounds.size());
  std::vector<RangeGroup> grouped;
  // The lists of each kind of count row, one per range.
  using Member = Json::Value RangeStatistics::*;
  const Member kMembers[] = {&RangeStatistics::className, &RangeStatistics::source, &RangeStatistics::destination,
                             &RangeStatistics::botnetSource, &RangeStatistics::botnetDestination};
  std::vector<std::vector<Json::Value*>> lists(5);
  for (int kind = 0; kind < 5; ++kind) {
    for (RangeStatistics& stats : out) {
      lists[static_cast<size_t>(kind)].push_back(&(stats.*kMembers[kind]));
    }
  }
  auto setCountText = [](Json::Value& item, const std::string& count) {
    item[Json::StaticString("count")] = count;
  };
  const pg_result* r = result.get();
  constexpr int kFirstCount = 6;
  for (int row = 0; row < rowCount(r); ++row) {
    const int kind = static_cast<int>(std::strtol(field(r, row, 0).c_str(), nullptr, 10));
    if (kind < 0 || kind > 5) {
      continue;
    }
    if (kind == 5) {
      grouped.push_back(rangeGroup(r, row, 2, 3, 4, 5, kFirstCount, bounds.size()));
      continue;
    }
    Json::Value item(Json::objectValue);
    const std::string key = field(r, row, 1);
    if (kind == 0) {
      item[Json::StaticString("sig_class_name")] = key;
    } else {
      item[Json::StaticString(kind == 1 || kind == 3 ? "ip_src" : "ip_dst")] = dotted(key);
    }
    appendPerRange(r, row, kFirstCount, item, lists[static_cast<size_t>(kind)], setCountText);
  }
  // Class counts smallest first, as getClassNameCount orders them (names
  // in order among equal counts).
  for (RangeStatistics& stats : out) {
    std::vector<Json::Value> rows;
    rows.reserve(stats.className.size());
    for (Json::Value& row : stats.className) {
      rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Json::Value& a, const Json::Value& b) {
      return std::strtoll(a["count"].asCString(), nullptr, 10) < std::strtoll(b["count"].asCString(), nullptr, 10);
    });
    stats.className = Json::Value(Json::arrayValue);
    for (Json::Value& row : rows) {
      stats.className.append(std::move(row));
    }
  }
  perRange.swap(out);
  groups.swap(grouped);
  return true;
}

pg_result* DB::runHashGrouped(const std::string& sql) {
  // A million events fall into tens of thousands of groups: hashed in each
  // parallel worker they cost about half of what sorting a million rows
  // costs, and the planner cannot know the number of groups (it spans the
  // event and packet header tables). SET LOCAL keeps the setting to this
  // statement's own transaction; inside a caller's transaction it would
  // outlive the statement, so the statement then runs as it is.
  if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
    return runLogged(*this, sql).release();
  }
  try {
    Transaction transaction(*this);
    runStatement(*this, "SET LOCAL enable_sort = off");
    PgResult result = runLogged(*this, sql);
    if (!result) {
      return nullptr;
    }
    transaction.commit();
    return result.release();
  } catch (const IPSDataBaseException&) {
    // Logged where it failed; the guard has rolled back.
    return nullptr;
  }
}

bool DB::getEvent(int sid, int cid, Json::Value& event) {
  std::string zone;
  try {
    zone = Utils::TimeUtils::getTimezone();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to get timezone with exception %s", e.what());
    return false;
  }
  const std::string sql = StringUtils::format(
      "SELECT sid, cid, src.device_name as device_src, dst.device_name as device_dst, sig_name, "
      "timestamp::timestamptz at time zone '%s' as timestamp, impact_flag, sig_sid, sig_rev, sig_class_name, "
      "sig_priority, ip_csum, ip_src, ip_dst, ip_flags, ip_hlen, ip_id, ip_len, ip_off, ip_proto, ip_tos, ip_ttl, "
      "ip_ver, tcp_ack, tcp_csum, tcp_sport, tcp_dport, tcp_flags, tcp_off, tcp_res, tcp_seq, tcp_urp, tcp_win, "
      "udp_csum, udp_sport, udp_dport, udp_len, icmp_code, icmp_csum, icmp_id, icmp_seq, icmp_type, data_payload "
      "FROM event INNER JOIN iphdr USING (sid,cid) INNER JOIN sig_class USING (sig_class_id) LEFT OUTER JOIN tcphdr "
      "USING (sid,cid) LEFT OUTER JOIN udphdr USING (sid,cid) LEFT OUTER JOIN icmphdr USING (sid,cid) LEFT OUTER "
      "JOIN data USING (sid,cid) LEFT OUTER JOIN device AS src ON event.mac_src = src.mac LEFT OUTER JOIN device AS "
      "dst ON event.mac_dst = dst.mac WHERE (sid = %d AND cid = %d);",
      StringUtils::escapeSqlLiteral(zone).c_str(), sid, cid);
  PgResult result = runLogged(*this, sql);
  if (!result) {
    return false;
  }
  const pg_result* r = result.get();
  if (rowCount(r) == 0) {
    return true;
  }
  static const char* const kKeys[] = {
      "ip_csum",   "ip_dst",    "ip_flags",  "ip_hlen",   "ip_id",     "ip_len",    "ip_off",       "ip_proto",
      "ip_src",    "ip_tos",    "ip_ttl",    "ip_ver",    "tcp_ack",   "tcp_csum",  "tcp_dport",    "tcp_flags",
      "tcp_off",   "tcp_res",   "tcp_seq",   "tcp_sport", "tcp_urp",   "tcp_win",   "udp_csum",     "udp_dport",
      "udp_len",   "udp_sport", "icmp_code", "icmp_csum", "icmp_id",   "icmp_seq",  "icmp_type",    "sig_sid",
      "sig_rev",   "sig_class_name", "sig_priority", "data_payload", "sig_name", "impact_flag", "timestamp",
      "device_src", "device_dst"};
  Json::Value item(Json::objectValue);
  for (const char* key : kKeys) {
    item[key] = field(r, 0, key);
  }
  item["ip_src"] = dotted(field(r, 0, "ip_src"));
  item["ip_dst"] = dotted(field(r, 0, "ip_dst"));
  event.swap(item);
  return true;
}

bool DB::getEventDistribution(const Filter& filter, int width, Json::Value& buckets) {
  const std::string sql = StringUtils::format(
      "SELECT count(*), FLOOR((ts_epoch + %ld) / %d) * %d as date_begin, sig_priority FROM event INNER "
      "JOIN sig_class USING (sig_class_id) %s GROUP BY date_begin, sig_priority ORDER BY date_begin;",
      Utils::getTimeZoneOffset(), width, width, filter.toString().c_str());
  PgResult result = runLogged(*this, sql);
  if (!result) {
    return false;
  }
  Json::Value out(Json::objectValue);
  out["high"] = Json::Value(Json::arrayValue);
  out["medium"] = Json::Value(Json::arrayValue);
  out["low"] = Json::Value(Json::arrayValue);
  const pg_result* r = result.get();
  for (int row = 0; row < rowCount(r); ++row) {
    const int priority = static_cast<int>(std::strtol(field(r, row, "sig_priority").c_str(), nullptr, 10));
    Json::Value bucket(Json::objectValue);
    bucket["date_begin"] = field(r, row, "date_begin");
    bucket["count"] = field(r, row, "count");
    out[Utils::SignatureUtils::getSeverity(priority)].append(bucket);
  }
  buckets.swap(out);
  return true;
}

bool DB::getCountByGroupField(const std::string& sql, const char* fieldName, Json::Value& rows) {
  PgResult result = runLogged(*this, sql);
  if (!result) {
    return false;
  }
  Json::Value list(Json::arrayValue);
  const pg_result* r = result.get();
  for (int row = 0; row < rowCount(r); ++row) {
    Json::Value item(Json::objectValue);
    item[fieldName] = field(r, row, fieldName);
    item["count"] = field(r, row, "count");
    list.append(item);
  }
  rows.swap(list);
  return true;
}

namespace {

// Runs a group count built from a fixed head and tail around the filter
// text; the address column of each row is shown dotted.
bool addressCount(DB& db, const std::string& head, const Filter& filter, const std::string& tail,
                  const char* column, Json::Value& rows) {
  Json::Value counted;
  if (!db.getCountByGroupField(head + filter.toString() + tail, column, counted)) {
    return false;
  }
  for (Json::Value& row : counted) {
    row[column] = dotted(row[column].asString());
  }
  rows.swap(counted);
  return true;
}

}  // namespace

bool DB::getSourceCount(const Filter& filter, Json::Value& rows) {
  return addressCount(*this,
                      "SELECT ip_src,count(*) FROM ( SELECT * FROM event WHERE NOT (sig_name ILIKE '%CNC%') ) AS "
                      "no_cnc_event INNER JOIN iphdr USING (sid,cid) ",
                      filter, "GROUP BY ip_src;", "ip_src", rows);
}

bool DB::getDestinationCount(const Filter& filter, Json::Value& rows) {
  return addressCount(*this,
                      "SELECT ip_dst,count(*) FROM ( SELECT * FROM event WHERE NOT (sig_name ILIKE '%CNC%') ) AS "
                      "no_cnc_event INNER JOIN iphdr USING (sid,cid) ",
                      filter, "GROUP BY ip_dst;", "ip_dst", rows);
}

bool DB::getBotnetSourceCount(const Filter& filter, Json::Value& rows) {
  return addressCount(*this,
                      "SELECT ip_src,count(*) FROM ( SELECT * FROM event WHERE sig_name ILIKE '%CNC%' ) AS cnc_event "
                      "INNER JOIN iphdr USING (sid,cid) ",
                      filter, "GROUP BY ip_src;", "ip_src", rows);
}

bool DB::getBotnetDestinationCount(const Filter& filter, Json::Value& rows) {
  return addressCount(*this,
                      "SELECT ip_dst,count(*) FROM ( SELECT * FROM event WHERE sig_name ILIKE '%CNC%' ) AS cnc_event "
                      "INNER JOIN iphdr USING (sid,cid) ",
                      filter, "GROUP BY ip_dst;", "ip_dst", rows);
}

bool DB::getClassNameCount(const Filter& filter, Json::Value& rows) {
  return getCountByGroupField("SELECT sig_class_name, count(*) FROM event INNER JOIN sig_class USING (sig_class_id) " +
                                  filter.toString() + "GROUP BY sig_class_name ORDER BY count;",
                              "sig_class_name", rows);
}

std::vector<std::pair<int, std::string>> DB::getTopDevice(const Filter& filter, int n) {
  pg_result* raw = nullptr;
  std::string sql = StringUtils::format(
      "WITH filtered_event AS ( SELECT sig_priority, mac_src, mac_dst FROM event %s) SELECT coalesce(src_count, 0) + "
      "coalesce(dst_count, 0) as count, device_name FROM ( SELECT COUNT(1) as src_count, mac_src as mac FROM "
      "filtered_event WHERE mac_src != '' GROUP BY mac_src ) src FULL OUTER JOIN ( SELECT COUNT(1) as dst_count, "
      "mac_dst as mac FROM filtered_event WHERE mac_dst != '' GROUP BY mac_dst ) dst USING (mac) INNER JOIN device "
      "USING (mac) ORDER BY count DESC",
      filter.toString().c_str());
  if (n >= 1) {
    sql += " LIMIT " + std::to_string(n);
  }
  const bool ok = execCmd(sql, &raw, false);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsl");
    throw IPSDataBaseException("Failed to execute pgsql");
  }
  std::vector<std::pair<int, std::string>> devices;
  const pg_result* r = result.get();
  for (int row = 0; row < rowCount(r); ++row) {
    const std::string count = field(r, row, "count");
    if (!count.empty()) {
      devices.emplace_back(static_cast<int>(std::strtol(count.c_str(), nullptr, 10)), field(r, row, "device_name"));
    }
  }
  return devices;
}

bool DB::updateEventMac(int sid, int cid, const std::string& macSrc, const std::string& macDst) {
  std::string source;
  std::string destination;
  if (!eventMac(macSrc, source) || !eventMac(macDst, destination)) {
    KIVO_LOG_ERR("Invalid MAC address for event %d/%d: [%s] [%s]", sid, cid, macSrc.c_str(), macDst.c_str());
    return false;
  }
  std::string sql;
  if (!formatFixed(sql, kStatementBuffer,
                   "UPDATE event SET mac_src= '%s', mac_dst = '%s' WHERE sid = %d AND cid = %d AND mac_src = '' AND "
                   "mac_dst = '' ;",
                   source.c_str(), destination.c_str(), sid, cid)) {
    KIVO_LOG_ERR("Failed to execute pgsl");
    return false;
  }
  pg_result* raw = nullptr;
  const bool ok = execCmd(sql, &raw, false);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsl");
  }
  return ok;
}

void DB::updateEventSigName(int sid, int cid, const std::string& name) {
  std::string sql;
  pg_result* raw = nullptr;
  const bool built = name.find('\0') == std::string::npos &&
                     formatFixed(sql, kStatementBuffer, "UPDATE event SET sig_name = '%s' WHERE sid = %d AND cid = %d ",
                                 StringUtils::escapeSqlLiteral(name).c_str(), sid, cid);
  const bool ok = built && execCmd(sql, &raw, false);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsl command: %s", sql.c_str());
    throw IPSDataBaseException("Failed to execute pgsql command");
  }
}

int DB::getEventOffsetByDescTime(unsigned long long& offset, int cid) {
  std::string sql;
  if (!formatFixed(sql, kStatementBuffer,
                   "SELECT row_number FROM (SELECT cid, row_number() OVER (ORDER BY timestamp DESC) FROM event) event2 "
                   "WHERE event2.cid=%d",
                   cid)) {
    KIVO_LOG_ERR("Failed to execute pgsl");
    return -1;
  }
  PgResult result = runLogged(*this, sql);
  if (!result) {
    return -1;
  }
  if (rowCount(result.get()) == 0 || PQgetisnull(result.get(), 0, 0)) {
    KIVO_LOG_ERR("The query result is empty for cid %d.", cid);
    return 1;
  }
  offset = std::strtoull(field(result.get(), 0, 0).c_str(), nullptr, 10) - 1;
  return 0;
}

bool DB::getLastEventId(int& cid) {
  pg_result* raw = nullptr;
  const bool ok = execCmd("SELECT MAX(cid) FROM event;", &raw, false);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsl");
    return false;
  }
  cid = static_cast<int>(std::strtoll(field(result.get(), 0, "max").c_str(), nullptr, 10));
  return true;
}

bool DB::getFirstTimestamp(long& time) const {
  // The stored UNIX time: the time stamp's text would depend on the
  // session's zone, which need not be the router's.
  pg_result* raw = nullptr;
  const bool ok = execCmd("SELECT MIN(ts_epoch) FROM event;", &raw, false);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsl");
    return false;
  }
  if (rowCount(result.get()) == 0 || PQgetisnull(result.get(), 0, 0)) {
    time = 0;
    KIVO_LOG_INFO("The fisrt timestamp is not exist");
    return false;
  }
  const std::string first = field(result.get(), 0, 0);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(first.c_str(), &end, 10);
  if (first.empty() || *end != '\0' || errno != 0) {
    KIVO_LOG_ERR("Failed to parse [%s]", first.c_str());
    return false;
  }
  time = static_cast<long>(value);
  return true;
}

bool DB::vacuum() {
  pg_result* raw = nullptr;
  const bool ok = execCmd("VACUUM;", &raw, false);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsl");
  }
  return ok;
}

bool DB::clearEvent() {
  pg_result* raw = nullptr;
  const bool ok = execCmd("TRUNCATE event, iphdr, icmphdr, tcphdr, udphdr, data RESTART IDENTITY;", &raw, false);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsl");
  }
  return ok;
}

bool DB::exportEvent(const std::string& path) {
  std::string query;
  if (path.find('\0') != std::string::npos ||
      !formatFixed(query, kStatementBuffer, "SELECT export_event('%s');",
                   StringUtils::escapeSqlLiteral(path).c_str())) {
    KIVO_LOG_ERR("Failed to construct query for exporting event");
    return false;
  }
  const int fd = createExportFile(path);
  if (fd < 0) {
    return false;
  }
  ExportFile file(path, fd);
  if (!file.openToServer(serverUser(*this))) {
    return false;
  }
  if (!execCmd("CREATE OR REPLACE FUNCTION export_event(filepathname text) RETURNS void AS $func$ BEGIN EXECUTE "
               "format ('\\COPY event TO %L (FORMAT CSV, HEADER)', $1); END $func$ LANGUAGE plpgsql;")) {
    KIVO_LOG_ERR("Failed to create function for exporting event");
    return false;
  }
  if (!execCmd(query)) {
    KIVO_LOG_ERR("Failed to execute query for exporting event");
    return false;
  }
  return file.takeBack();
}

}  // namespace KIVO::IPS
