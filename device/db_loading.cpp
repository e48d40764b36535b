#include "device/db_loading.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "db/pg_result.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace KIVO::IPS::Device {
namespace {

using Result = KIVO::IPS::detail::PgResult;
using KIVO::IPS::detail::runText;

constexpr char kGetFormat[] =
    "SELECT (start_time/%lu) * %lu as start_point, (end_time/%lu) * %lu as end_point, ip, SUM(packet_number) as "
    "total_packet_number FROM loading GROUP BY start_point, end_point, ip ";
constexpr char kDeleteFormat[] = "DELETE FROM loading WHERE start_time < %ld AND end_time < %ld ";

std::string column(const pg_result* result, int row, int index) {
  return index < 0 ? std::string() : std::string(PQgetvalue(result, row, index));
}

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
  runText(*this, Utils::StringUtils::format(kDeleteFormat, windowStart, now),
          "Failed to execute psql of delete record after time with interval");
}

std::vector<LoadingRecord> DBLoading::getLoadingRecord(unsigned long interval) {
  const std::string sql = Utils::StringUtils::format(kGetFormat, interval, interval, interval, interval);
  if (interval == 0) {
    throw IPSParamException("Interval can not be zero");
  }
  const Result result = runText(*this, sql, "Failed to execute psql of get loading record");
  const pg_result* rows = result.get();
  const int startColumn = PQfnumber(rows, "start_point");
  const int endColumn = PQfnumber(rows, "end_point");
  const int ipColumn = PQfnumber(rows, "ip");
  const int packetsColumn = PQfnumber(rows, "total_packet_number");
  std::vector<LoadingRecord> records;
  records.reserve(static_cast<size_t>(PQntuples(rows)));
  for (int row = 0; row < PQntuples(rows); ++row) {
    std::string ip = column(rows, row, ipColumn);
    records.emplace_back(std::strtol(column(rows, row, startColumn).c_str(), nullptr, 10),
                         std::strtol(column(rows, row, endColumn).c_str(), nullptr, 10), ip,
                         std::strtoul(column(rows, row, packetsColumn).c_str(), nullptr, 10));
  }
  return records;
}

}  // namespace KIVO::IPS::Device
