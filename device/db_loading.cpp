/*
 * Reads and prunes the loading table over a connection opened at construction. Both operations
 * fill a format string with numbers, send it through queryText and refuse a zero interval; the
 * summing is left to the server.
 */
#include "device/db_loading.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace KIVO::IPS::Device {
namespace {

// Integer division drops the remainder: with an interval of 60, a start_time of 125 becomes
// (125/60)*60 = 120. Rows that agree on both rounded times and the address merge into one sum.
constexpr char kGetFormat[] =
    "SELECT (start_time/%lu) * %lu as start_point, (end_time/%lu) * %lu as end_point, ip, SUM(packet_number) as "
    "total_packet_number FROM loading GROUP BY start_point, end_point, ip ";
constexpr char kDeleteFormat[] = "DELETE FROM loading WHERE start_time < %ld AND end_time < %ld ";

}  // namespace

DBLoading::DBLoading() {
  if (!connect()) {
    throw IPSDataBaseException("Failed to connect to database");
  }
}

void DBLoading::deleteRecordAfter(long now, unsigned long interval) {
  if (interval == 0) {
    throw IPSParamException("Interval can not be zero");
  }
  // Computed signed: an interval longer than `now` gives a negative bound,
  // which no row's start lies below, instead of a wrapped huge one that
  // every row's start would.
  const long windowStart = now - static_cast<long>(interval);
  // With now = 10000 and an interval of 1800 the bound is 8200: a row from 8199 to 9000 goes, one
  // from 8200 to 9000 stays.
  queryText(*this, Utils::StringUtils::format(kDeleteFormat, windowStart, now),
            "Failed to execute psql of delete record after time with interval");
}

std::vector<LoadingRecord> DBLoading::getLoadingRecord(unsigned long interval) {
  const std::string sql = Utils::StringUtils::format(kGetFormat, interval, interval, interval, interval);
  // The interval is a divisor in the statement, so zero would be a division by zero on the server.
  // The text built above is dropped unsent.
  if (interval == 0) {
    throw IPSParamException("Interval can not be zero");
  }
  TextRows rows = queryText(*this, sql, "Failed to execute psql of get loading record",
                            {"start_point", "end_point", "ip", "total_packet_number"});
  std::vector<LoadingRecord> records;
  records.reserve(rows.rowCount);
  for (size_t row = 0; row < rows.rowCount; ++row) {
    // Positions follow the column list passed to queryText above.
    records.emplace_back(std::strtol(rows.at(row, 0).c_str(), nullptr, 10),
                         std::strtol(rows.at(row, 1).c_str(), nullptr, 10), rows.at(row, 2),
                         std::strtoul(rows.at(row, 3).c_str(), nullptr, 10));
  }
  return records;
}

}  // namespace KIVO::IPS::Device
