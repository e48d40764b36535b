/*
 * Reads and writes the device table over the connection that a DBDevice opens when it is
 * constructed. Single-record calls check their input, then go through runPrepared with one of the
 * Statement constants; the two list updates build one SQL text in bulkUpdate instead. MACs pass
 * macParam on the way in, and rows come back through devicesOf, which depends on the column order
 * of kDeviceColumns. Failed checks and failed statements leave as exceptions, so the methods
 * return no error codes.
 */
#include "device/db_device.h"

#include <cstdlib>

#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS::Device {
namespace {

// One prepared statement with the texts its failures log and throw.
struct Statement {
  // Must equal the name inside prepareText: runPrepared prepares with that text and then executes
  // by this name.
  const char* name;
  const char* prepareText;
  const char* prepareError;
  const char* execError;
};

// Parameters are passed by position, so each caller's list must follow the $ numbers: here the
// name is $1 and the MAC $2.
const Statement kUpdateName{
    "update_device_name_by_mac",
    "PREPARE update_device_name_by_mac (text, text) AS UPDATE device SET device_name= $1 WHERE mac = $2; ",
    "Failed to prepare psql command for update device name", "Failed to execute psql command for update device name"};
// The score is declared int8, so it must not exceed 9223372036854775807; the server refuses a
// larger number and the call throws.
const Statement kUpdateDevice{
    "update_device",
    "PREPARE update_device (text, bool, int8, text) AS UPDATE device SET device_name = $1, detect = $2, "
    "loading_score = $3 WHERE mac = $4; ",
    "Failed to prepare psql command for update device", "Failed to execute psql command for update device"};
// Unlike in the updates, the MAC is $1 here, so addDevice lists it first.
const Statement kAddDevice{
    "add_device",
    "PREPARE add_device (text, text, bool, int8) AS INSERT INTO device (mac, device_name, detect, loading_score) "
    "VALUES ($1, $2, $3, $4);",
    "Failed to prepare psql command for add device", "Failed to execute psql command for create device"};
const Statement kHasDevice{"has_device", "PREPARE has_device (text) AS SELECT 1 FROM device WHERE mac = $1 ",
                           "Failed to prepare psql command for has device",
                           "Failed to execute psql command for has device"};
const Statement kGetByDetect{
    "get_device_by_detect",
    "PREPARE get_device_by_detect (boolean) AS SELECT mac, device_name, detect, loading_score FROM device WHERE "
    "detect = $1 ",
    "Failed to prepare psql command for get device by detect",
    "Failed to execute psql command for get device by detect"};

constexpr char kGetAll[] = "SELECT mac, device_name, detect, loading_score FROM device ";
// Opens the VALUES list that kDetectTail closes. The column names given here are the ones the tail
// reads, so head and tail must change together.
constexpr char kDetectHead[] = "WITH given_values (mac, detect) AS (VALUES ";
constexpr char kDetectTail[] =
    ")UPDATE device SET detect = given_values.detect FROM given_values WHERE device.mac = given_values.mac ";
constexpr char kLoadingHead[] = "WITH given_values (mac, loading_score) AS (VALUES ";
constexpr char kLoadingTail[] =
    ")UPDATE device SET loading_score = given_values.loading_score FROM given_values WHERE device.mac = "
    "given_values.mac ";

// The columns every device listing reads, in this order.
const std::vector<std::string> kDeviceColumns = {"mac", "device_name", "detect", "loading_score"};

// The stored form of a MAC; anything else is refused before it can reach a
// statement or, through the device table, the firewall's device set.
std::string macParam(const std::string& mac) {
  const std::string canonical = Utils::canonicalMac(mac);
  if (canonical.empty()) {
    KIVO_LOG_ERR("Invalid MAC address [%s]", mac.c_str());
    throw IPSParamException("Invalid MAC address");
  }
  return canonical;
}

// A name with a line end would add a line to every key/value or section
// file the device is written into (backups); one with a NUL would be
// stored cut off at it.
std::string nameParam(const std::string& name) {
  if (name.find_first_of("\r\n") != std::string::npos || name.find('\0') != std::string::npos) {
    KIVO_LOG_ERR("Invalid device name [%s]", name.c_str());
    throw IPSParamException("Invalid device name");
  }
  return name;
}

// The devices of rows read with kDeviceColumns.
std::vector<Device> devicesOf(TextRows& rows) {
  std::vector<Device> devices;
  devices.reserve(rows.rowCount);
  for (size_t row = 0; row < rows.rowCount; ++row) {
    // The numbers 0 to 3 are positions in kDeviceColumns; reordering that list or a SELECT without
    // changing them would mix up the fields.
    std::string& raw = rows.at(row, 0);
    const std::string canonical = Utils::canonicalMac(raw);
    // A stored MAC that has no canonical form is kept as it is, so the row still appears in the
    // listing. The copy is not const because the Device constructor takes non-const string
    // references.
    std::string mac = canonical.empty() ? raw : canonical;
    std::string& name = rows.at(row, 1);
    // PostgreSQL writes a boolean as "t" or "f" in text results, so anything but "t" reads as
    // false.
    const bool detect = rows.at(row, 2) == "t";
    // A text without leading digits gives 0 rather than an error.
    const unsigned long long score = std::strtoull(rows.at(row, 3).c_str(), nullptr, 10);
    devices.emplace_back(mac, name, detect, score);
  }
  return devices;
}

// Prepares the statement once per connection, runs it and gives the named
// columns of its rows.
TextRows runPrepared(DBBase& db, const Statement& statement, const std::vector<std::string>& params,
                     const std::vector<std::string>& columns = {}) {
  // This has to come first on a connection, since a prepared statement exists only in the session
  // that prepared it.
  if (!db.execPrepare(statement.name, statement.prepareText)) {
    KIVO_LOG_ERR("%s", statement.prepareError);
    throw IPSDataBaseException(statement.prepareError);
  }
  TextRows rows;
  if (!db.execPreparedCmd(statement.name, params, columns, rows)) {
    KIVO_LOG_ERR("%s", statement.execError);
    throw IPSDataBaseException(statement.execError);
  }
  return rows;
}

// One UPDATE joined to a VALUES list of (MAC, value) for the whole list:
// "('mac',value)" per device in list order. Every MAC is checked before the
// text is built.
template <typename Value>
void bulkUpdate(const DBBase& db, const std::vector<Device>& devices, const char* head, const char* tail,
                Value value, const char* failure) {
  // Without this return the statement would hold "VALUES )", which is a syntax error.
  if (devices.empty()) {
    KIVO_LOG_DEBUG("device list is empty");
    return;
  }
  // For two devices the detect update becomes: VALUES
  // ('aa:bb:cc:dd:ee:01',true),('aa:bb:cc:dd:ee:02',false) followed by the tail. A MAC should be
  // listed once; with two values for one row PostgreSQL applies just one of them, and which one is
  // not defined.
  std::string sql = head;
  // An entry needs at most 43 characters: 17 for the MAC, 20 for the largest 64-bit score and 6
  // for the punctuation. The 160 leaves room for the tail, so the text grows without reallocation.
  sql.reserve(sql.size() + devices.size() * 48 + 160);
  bool first = true;
  for (const Device& device : devices) {
    sql += first ? "('" : ",('";
    // macParam throws on a bad MAC while the text is still being built, so one bad entry stops the
    // whole list and no row changes.
    sql += Utils::StringUtils::escapeSqlLiteral(macParam(device.getMac()));
    sql += "',";
    // Inserted without quotes, so `value` must return a bare SQL literal such as true or 42. A
    // quoted one would make the VALUES column text, which does not assign to a boolean or integer
    // column.
    sql += value(device);
    sql += ")";
    first = false;
  }
  sql += tail;
  queryText(db, sql, failure);
}

}  // namespace

DBDevice::DBDevice() {
  // Throwing here means that no DBDevice object exists without a connection, so the other methods
  // need not check for one.
  if (!connect()) {
    throw IPSDataBaseException("Failed to connect to database");
  }
}

void DBDevice::updateDeviceDetect(const std::vector<Device>& devices) {
  bulkUpdate(
      *this, devices, kDetectHead, kDetectTail,
      [](const Device& device) { return std::string(device.isDetect() ? "true" : "false"); },
      "Failed to execute psql for update device detect");
}

void DBDevice::updateDeviceLoading(const std::vector<Device>& devices) {
  bulkUpdate(
      *this, devices, kLoadingHead, kLoadingTail,
      [](const Device& device) { return std::to_string(device.getLoadingScore()); },
      "Failed to execute psql for update device loading score");
}

void DBDevice::updateDeviceName(const Device& device) {
  // Checked before the name, so a record with both wrong reports the MAC.
  const std::string mac = macParam(device.getMac());
  runPrepared(*this, kUpdateName, {nameParam(device.getDeviceName()), mac});
}

void DBDevice::updateDevice(const Device& device) {
  const std::string mac = macParam(device.getMac());
  runPrepared(*this, kUpdateDevice,
              {nameParam(device.getDeviceName()), device.isDetect() ? "true" : "false",
               std::to_string(device.getLoadingScore()), mac});
}

void DBDevice::addDevice(const Device& device) {
  const std::string mac = macParam(device.getMac());
  runPrepared(*this, kAddDevice,
              {mac, nameParam(device.getDeviceName()), device.isDetect() ? "true" : "false",
               std::to_string(device.getLoadingScore())});
}

bool DBDevice::isDeviceExist(const std::string& mac) {
  // Only the number of rows matters, so no columns are asked for. A malformed MAC throws instead
  // of returning false.
  return runPrepared(*this, kHasDevice, {macParam(mac)}).rowCount > 0;
}

std::vector<Device> DBDevice::getDeviceByDetect(bool detect) {
  // Held in a variable because devicesOf takes a non-const reference, which a temporary cannot
  // bind to.
  TextRows rows = runPrepared(*this, kGetByDetect, {detect ? "true" : "false"}, kDeviceColumns);
  return devicesOf(rows);
}

std::vector<Device> DBDevice::getAllDevice() {
  TextRows rows = queryText(*this, kGetAll, "Failed to execute psql of get all device", kDeviceColumns);
  return devicesOf(rows);
}

}  // namespace KIVO::IPS::Device
