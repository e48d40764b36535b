/*
 * Keeps the device table up to date and answers queries about devices and their events. Table
 * calls open a DBDevice of their own, while event queries share the long-lived `reader`
 * connection. Score updates combine three sources: stored devices, summed packet records and the
 * current device list, which links addresses to MACs. Name updates collect pairs from several
 * sources and write them through upsertName, which preserves the settings of known devices.
 */
#include "device/device_manager.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include "config/settings_config.h"
#include "db/database_utils.h"
#include "db/filter.h"
#include "device/db_device.h"
#include "device/db_loading.h"
#include "platform/device_list.h"
#include "platform/lnx.h"
#include "platform/mesh.h"
#include "utils/device_utils.h"
#include "utils/event_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/signature_utils.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS::Device {
namespace {

// The score decays by 100/101 per update and takes in a little more than
// 1/101 of the new packets; both constants are used exactly as written.
constexpr double kDecay = 0.9900990099009901;
constexpr double kNewPacketWeight = 0.00990099009900991;
// Loading rows older than this are deleted after each update.
constexpr unsigned long kLoadingKeepSeconds = 1800;

// The key under which updateHostName stores this machine's own name.
constexpr char kRouterMac[] = "00:00:00:00:00:00";
constexpr size_t kHostNameSize = 1024;

// Names one MAC: a known device keeps its detect flag and score, a new one
// gets the default detect flag and score 0.
void upsertName(DBDevice& table, std::string mac, std::string name, bool defaultDetect) {
  // Both texts are taken by value because the Device constructor needs non-const strings. The
  // detect flag set here reaches the table only through addDevice, as updateDeviceName writes the
  // name alone.
  const Device device(mac, name, defaultDetect);
  if (table.isDeviceExist(mac)) {
    table.updateDeviceName(device);
  } else {
    table.addDevice(device);
  }
}

// upsertName for one pair of a list: a pair that cannot be written is
// logged and the list goes on.
void upsertListed(DBDevice& table, const std::string& mac, const std::string& name, bool defaultDetect) {
  // A malformed MAC or a name with a line end throws from the table class; catching it per pair
  // keeps one bad entry from costing the rest of the list their names.
  try {
    KIVO_LOG_DEBUG("Device [%s, %s]", mac.c_str(), name.c_str());
    upsertName(table, mac, name, defaultDetect);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to add/update device with exception %s", e.what());
  }
}

// Each update pass reads this once before its loop, so new devices of one pass get the same flag.
bool defaultDetect() { return SensorConfig().isDefaultDetect(); }

// The mesh client, made on first use and kept until the process ends.
KIVO::MESH::SDK::Client::MeshClient& meshClient() {
  // A local static is initialised once even when threads race for it; if GetClient throws, the
  // next call tries again.
  static const std::shared_ptr<KIVO::MESH::SDK::Client::MeshClient> client =
      KIVO::MESH::SDK::Client::MeshClientFactory::GetClient();
  return *client;
}

// A null `packets` means that no traffic was counted, so the score only decays. Score 1000 with
// 500 packets: 1000 * 0.990099 is cut to 990, then 990 + 500 * 0.00990099 = 994.95 is cut to 994.
// Cutting also makes an idle score fall by at least 1 per update, so it reaches 0: 50 becomes 49,
// and 1 becomes 0.
unsigned long long newScore(unsigned long long score, const unsigned long long* packets) {
  const auto decayed = static_cast<unsigned long long>(static_cast<double>(score) * kDecay);
  if (packets == nullptr) {
    return decayed;
  }
  return static_cast<unsigned long long>(
      std::fma(static_cast<double>(*packets), kNewPacketWeight, static_cast<double>(decayed)));
}

}  // namespace

DeviceManager::DeviceManager() {
  // A failure is only logged, so the object can still serve table calls, which connect by
  // themselves.
  if (!reader.connect()) {
    KIVO_LOG_ERR("Failed to connect pgsql");
  }
}

DeviceManager::~DeviceManager() {
  if (reader.isConnected()) {
    reader.close();
  }
}

// The temporary lasts until the end of the statement, so each call makes a new connection and may
// throw because connecting failed. The other one-line methods below work the same way.
void DeviceManager::addDevice(const Device& device) { DBDevice().addDevice(device); }

void DeviceManager::updateDevice(const Device& device) { DBDevice().updateDevice(device); }

void DeviceManager::setDeviceDetect(const std::vector<Device>& devices) { DBDevice().updateDeviceDetect(devices); }

std::vector<Device> DeviceManager::getAllDevice() { return DBDevice().getAllDevice(); }

std::vector<Device> DeviceManager::getDeviceByDetect(bool detect) { return DBDevice().getDeviceByDetect(detect); }

bool DeviceManager::isDeviceExist(const Device& device) { return DBDevice().isDeviceExist(device.getMac()); }

// Reads all inputs first, computes the scores in memory, then prunes the loading table and writes
// the scores back in one statement.
void DeviceManager::updateDeviceLoading(int interval) {
  DBDevice deviceTable;
  DBLoading loadingTable;
  const long now = Utils::currentTime();

  std::vector<Device> devices = deviceTable.getAllDevice();
  const std::vector<LoadingRecord> records = loadingTable.getLoadingRecord(static_cast<unsigned long>(interval));
  const std::vector<kivo::device::DeviceRecord> list = Utils::DeviceUtils::getFullDeviceList();
  if (interval < 1) {
    throw IPSParamException("Interval should larger than zero");
  }

  // Packets per MAC of the windows that have ended. An address that no
  // device holds maps to "", which no stored MAC equals.
  Utils::MacByIPLookup lookup(list);
  std::map<std::string, unsigned long long> packets;
  for (const LoadingRecord& record : records) {
    // With now = 1000 and an interval of 60, the start must be at most 940. A row from 970 to 990
    // was rounded to a start of 960, so its window is still open and it waits for a later update.
    if (record.getStartPoint() <= now - interval && record.getEndPoint() <= now) {
      // A new key starts at 0, and several addresses held by one device add up under its MAC.
      packets[lookup.find(record.getIP())] += record.getPacketNumber();
    }
  }

  for (Device& device : devices) {
    const auto found = packets.find(device.getMac());
    // The pointer goes into the map, which does not change during this loop.
    device.setLoadingScore(newScore(device.getLoadingScore(), found != packets.end() ? &found->second : nullptr));
  }

  // Runs after the records were read, so rows about to be deleted still count in this update.
  loadingTable.deleteRecordAfter(now, kLoadingKeepSeconds);
  deviceTable.updateDeviceLoading(devices);
  // In PostgreSQL updated and deleted rows leave dead versions behind, and the two statements
  // above produce many; vacuuming makes their space reusable.
  Utils::DatabaseUtils::vacuumDatabase();
}

Json::Value DeviceManager::getTopDevice(int count, const std::string& severity, unsigned int days) {
  Filter filter;
  filter.setPriority(filter.getSigPriority(Utils::SignatureUtils::getSeverity(severity)));
  filter.setAfterTimestamp(Utils::TimestampUtils::getBeginTimestamp(days));
  // Created as an array so that no matches give [] rather than null.
  Json::Value top(Json::arrayValue);
  for (const auto& [events, name] : reader.getTopDevice(filter, count)) {
    Json::Value entry(Json::objectValue);
    entry["device_name"] = name;
    entry["count"] = events;
    top.append(entry);
  }
  return top;
}

// Fills `out` only after both queries have succeeded; on false it is unchanged. `out` must be null
// or a JSON object, since members are set on it.
bool DeviceManager::getDeviceEvent(const std::string& device_name, unsigned int days, const std::string& severities,
                                   unsigned int offset, unsigned int limit, Json::Value& out) {
  Filter filter;
  // An empty text sets no severity condition at all, while a piece that matches no known severity
  // is skipped.
  if (!severities.empty()) {
    std::vector<SIG_PRIORITY> priorities;
    for (const std::string& piece : Utils::StringUtils::split(severities, ',')) {
      SIG_PRIORITY priority = SIG_PRIORITY_NONE;
      if (filter.getMatchedSeverity(piece, priority)) {
        priorities.push_back(filter.getSigPriority(priority));
      }
    }
    filter.setMultiPriority(priorities);
  }
  filter.setAfterTimestamp(Utils::TimestampUtils::getBeginTimestamp(days));
  filter.setDevice(device_name);

  Json::Value events;
  if (!reader.listEvents(filter, static_cast<int>(offset), static_cast<int>(limit), events)) {
    KIVO_LOG_ERR("Failed to list events");
    return false;
  }
  int total = -1;
  // Uses the same filter but no offset or limit, so the total covers all matches and not just the
  // returned page.
  if (!reader.countEvents(filter, total)) {
    KIVO_LOG_ERR("Failed to count events");
    return false;
  }
  for (Json::Value& event : events) {
    // Adds readable texts next to the numeric fields they are derived from, which stay in the
    // event.
    event["severity"] = Utils::SignatureUtils::getSeverity(event["sig_priority"].asInt());
    event["action"] = Utils::EventUtils::getEventAction(event["impact_flag"].asInt());
  }
  out["events"] = events;
  out["total"] = total;
  return true;
}

// The order decides which name wins: the steps write to the same rows, so for a MAC known to
// several sources the later one overwrites the earlier. An exception ends the pass at that step;
// names already written stay, and the caller sees only the log entry.
void DeviceManager::updateMacToNameTable() {
  try {
    updateDeviceNameFromDeviceList();
    updateDeviceNameFromDeviceConf();
    updateDeviceNameFromMesh();
    updateHostName();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to update mac table with exception %s", e.what());
  }
}

void DeviceManager::updateDeviceNameFromDeviceList() {
  DBDevice table;
  const bool detect = defaultDetect();
  KIVO_LOG_DEBUG("Start update device name from device list");
  std::map<kivo::device::MacAddr, std::string> names;
  // The whole map is fetched before the first write, so a failure here leaves the table as it was.
  try {
    const std::unique_ptr<kivo::device::DeviceListManagerIface> manager =
        kivo::device::DeviceListManagerBuilder().Build();
    names = manager->GetNameMap(1);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to get device name map, error: %s", e.what());
    throw IPSSystemException("Failed to get device name map from kivodevice");
  }
  for (const auto& [mac, name] : names) {
    upsertListed(table, mac.ToString(), name, detect);
  }
}

void DeviceManager::updateDeviceNameFromDeviceConf() {
  DBDevice table;
  const bool detect = defaultDetect();
  KIVO_LOG_DEBUG("Start update device name from device conf");
  std::vector<kivo::device::DeviceRecord> records;
  try {
    const std::unique_ptr<kivo::device::DeviceListManagerIface> manager =
        kivo::device::DeviceListManagerBuilder().Build();
    records = manager->GetRecordList(1, {});
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to get device records, error: %s", e.what());
    throw IPSSystemException("Failed to get device records from kivodevice");
  }
  for (const kivo::device::DeviceRecord& record : records) {
    // A custom name takes precedence over the hostname; if both are empty, an empty name is
    // stored.
    const std::string& name = record.customName.empty() ? record.hostname : record.customName;
    upsertListed(table, record.mac.ToString(), name, detect);
  }
}

void DeviceManager::updateDeviceNameFromMesh() {
  DBDevice table;
  const bool detect = defaultDetect();
  KIVO::MESH::SDK::Client::MeshClient& client = meshClient();
  const auto [nodeStatus, nodes] = client.GetNodeInfos();
  // Both replies are checked before the loop, so an incomplete answer writes nothing.
  if (nodeStatus != 0) {
    throw IPSSystemException("Mesh data incomplete: GetNodeInfos");
  }
  const auto [repeaterStatus, repeaters] = client.GetRepeaterMacs();
  if (repeaterStatus != 0) {
    throw IPSSystemException("Mesh data incomplete: GetRepeaterMacs");
  }
  KIVO_LOG_DEBUG("Start update device name from mesh");
  for (const auto& [id, node] : nodes) {
    if (id == 0) {
      continue;
    }
    // The two replies are joined by node id; a node without an entry in `repeaters` has no MAC to
    // name and is passed over.
    const auto found = repeaters.find(id);
    if (found == repeaters.end()) {
      continue;
    }
    // A node may have several MACs, and each gets a row with the same node name.
    for (const ether_addr& address : found->second) {
      upsertListed(table, KIVO::MESH::SDK::Mac(address).ToString(), node.name, detect);
    }
  }
}

void DeviceManager::updateHostName() {
  DBDevice table;
  const bool detect = defaultDetect();
  char buffer[kHostNameSize];
  // Zeroing first keeps the text terminated after whatever shorter name the call writes.
  std::memset(buffer, 0, sizeof(buffer));
  if (KIVOLnxGetHostname(buffer) <= 0) {
    throw IPSSystemException("Failed to get host name");
  }
  // Uses upsertName directly, so a failed write is not swallowed here but reaches
  // updateMacToNameTable.
  upsertName(table, kRouterMac, buffer, detect);
}

}  // namespace KIVO::IPS::Device
