// Runs the system's main road in the scratch root that scripts/demo.sh
// prepares ($KIVOZEB_ROOT, a private database cluster, a loopback server
// standing in for the ruleset vendor's): a ruleset update (download,
// conversion into per-classtype rule files, signature database), the
// signature counts, policies set through the web API plug-in (requests run
// by the host program kivowebapi, as the web UI's would be) and carried into
// the rule files as generated copies, the engine configuration listing the
// enabled classtypes, and the event store: synthetic events, a keyword
// search, counts per classtype and the dashboard's statistics; then the
// events' upkeep: MACs and signature names filled in, LAN device scores, one
// event notification and the CSV export; a backup of the settings restored
// after a change; last, the sensor started and stopped in a network
// namespace of the demo's own.
//
//   kivozeb_demo                 the whole demo
//   kivozeb_demo --update-only   the ruleset update alone: the package is left
//                                with the sample ruleset loaded, ready for
//                                requests of one's own
//   kivozeb_demo --help          the usage, on standard output
//
// Exit status: 0 done, 1 a step failed, 2 bad command line (the usage on
// standard error).

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_cache.h"
#include "db/db_event.h"
#include "db/filter.h"
#include "demo/demo_sensor.h"
#include "device/device.h"
#include "device/device_manager.h"
#include "event/event_manager.h"
#include "event/event_notifier.h"
#include "platform/device_list.h"
#include "platform/klibc.h"
#include "platform/platform_testing.h"
#include "ruleset/rule_convertor.h"
#include "ruleset/ruleset_config.h"
#include "sensor/suricata_conf.h"
#include "signature/signature_manager.h"
#include "updater/ruleset_updater.h"
#include "utils/json_utils.h"
#include "utils/paths.h"
#include "utils/signature_utils.h"
#include "utils/time_utils.h"

namespace {

using KIVO::IPS::_rule_info;
using KIVO::IPS::Utils::resolvePath;
namespace Signature = KIVO::IPS::Signature;

int fail(const std::string& what) {
  std::fprintf(stderr, "demo: %s\n", what.c_str());
  return 1;
}

void heading(const char* text) { std::printf("\n== %s\n", text); }

// Rule lines are long: the demo shows their start.
std::string shortened(const std::string& line) {
  constexpr size_t kShown = 150;
  return line.size() <= kShown ? line : line.substr(0, kShown) + " ...";
}

std::vector<std::string> fileLines(const std::string& systemPath) {
  std::vector<std::string> lines;
  std::ifstream in(resolvePath(systemPath));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Lines of a signature-folder file that hold one of the sids.
void showLines(const std::string& file, const std::set<std::string>& sids) {
  for (const std::string& line : fileLines(std::string(KIVO::IPS::Paths::kSignatureDir) + "/" + file)) {
    for (const std::string& sid : sids) {
      if (line.find("sid:" + sid + ";") != std::string::npos) {
        std::printf("  %-28s %s\n", file.c_str(), shortened(line).c_str());
      }
    }
  }
}

// Runs one request of the web API through the host program and the
// signature plug-in (both from this build) and returns the answer, which
// it prints with the request. A request that fails to run, or whose answer
// is an error, throws.
Json::Value webApi(const std::string& api, int version, const std::string& method, const Json::Value& params) {
  Json::Value request(Json::objectValue);
  request["api"] = api;
  request["version"] = version;
  request["method"] = method;
  request["params"] = params;
  const std::string text = KIVO::IPS::Utils::toString(request);
  std::printf("$ kivowebapi --plugin libsignature_webapi.so --request '%s'\n", text.c_str());
  FILE* answerStream =
      KLIBCPopen(KIVOZEB_DEMO_WEBAPI_HOST, "r", "--plugin", KIVOZEB_DEMO_WEBAPI_PLUGIN, "--request", text.c_str(), nullptr);
  if (answerStream == nullptr) {
    throw std::runtime_error("cannot run " + std::string(KIVOZEB_DEMO_WEBAPI_HOST));
  }
  std::string line;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, answerStream)) > 0;) {
    line.append(buffer, n);
  }
  KLIBCPclose(answerStream);
  Json::Value answer;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(line);
  if (!Json::parseFromStream(builder, in, &answer, &errors) || !answer["success"].asBool()) {
    throw std::runtime_error(method + " request failed: " + line);
  }
  if (method != "list") {
    std::printf("%s", line.c_str());
  }
  return answer["data"];
}

// The ruleset as rule records: counts per classtype and per action.
bool showRuleset() {
  KIVO::IPS::RulesetConfig ruleset;
  std::set<std::string> names;
  if (!ruleset.listRulesetNames(names)) {
    return false;
  }
  std::map<std::string, int> byClass;
  std::map<std::string, int> byAction;
  size_t total = 0;
  for (const std::string& name : names) {
    std::list<_rule_info> rules;
    if (!ruleset.listRules(name, rules)) {
      return false;
    }
    for (const _rule_info& rule : rules) {
      ++byClass[rule.classtype];
      ++byAction[KIVO::IPS::Utils::SignatureUtils::getRuleAction(rule.action)];
      ++total;
    }
  }
  std::printf("%zu rule records from %zu ruleset files\n", total, names.size());
  for (const auto& [action, count] : byAction) {
    std::printf("  action %-10s %d\n", action.c_str(), count);
  }
  for (const auto& [classtype, count] : byClass) {
    std::printf("  classtype %-30s %d\n", classtype.c_str(), count);
  }
  return true;
}

// The first two active rules of the classtype with the most signatures.
bool pickRules(Signature::SignatureManager& manager, std::string& classtype, std::vector<int>& sids) {
  std::vector<KIVO::IPS::ClassificationInfo> classes;
  KIVO::IPS::RuleConvertor convertor;
  if (!convertor.readClassificationFileAndGetInfo(classes)) {
    return false;
  }
  int best = -1;
  for (const KIVO::IPS::ClassificationInfo& info : classes) {
    try {
      const auto [enabled, total] = manager.getSignatureCount(info.name);
      std::printf("  %-32s %4d of %4d enabled\n", info.name.c_str(), enabled, total);
      if (enabled > best) {
        best = enabled;
        classtype = info.name;
      }
    } catch (const std::exception&) {
      // A classtype of the list that the database does not hold.
    }
  }
  const Json::Value rules = manager.listSignature(classtype);
  for (const Json::Value& rule : rules) {
    if (rule["action"].asString() != "disabled" && sids.size() < 2) {
      sids.push_back(std::stoi(rule["sig_sid"].asString()));
    }
  }
  return sids.size() == 2;
}


// A few hundred synthetic events over the last ten days, from several
// sources, over TCP, UDP and ICMP, some with payloads, written as the event
// producer writes them; then a keyword search, the counts per classtype and
// the dashboard's seven-day statistics.
bool showEventStore() {
  struct DemoSignature {
    int sid;
    const char* name;
    const char* classtype;
  };
  const DemoSignature signatures[] = {
      {2010935, "ET POLICY Suspicious inbound to MSSQL port 1433", "policy-violation"},
      {2001219, "ET SCAN Potential SSH Scan", "attempted-recon"},
      {2402000, "ET DROP Dshield Block Listed Source", "misc-attack"},
      {2013028, "ET POLICY curl User-Agent Outbound", "attempted-recon"},
      {2022973, "ET CNC Known Command and Control Server", "trojan-activity"},
      {2100366, "GPL ICMP_INFO PING *NIX", "misc-activity"},
      {2027390, "ET DNS Query for .onion proxy Domain", "bad-unknown"},
  };
  const char* const sources[] = {"203.0.113.7", "198.51.100.23", "8.8.8.8", "1.1.1.1", "93.184.216.34",
                                 "192.168.1.20"};
  const long now = static_cast<long>(::time(nullptr));
  struct tm local = {};
  const time_t nowValue = now;
  localtime_r(&nowValue, &local);
  const long zoneOffset = local.tm_gmtoff;

  KIVO::IPS::DBEvent writer;
  if (!writer.connect()) {
    return false;
  }
  const int kEvents = 300;
  for (int i = 0; i < kEvents; ++i) {
    const DemoSignature& sig = signatures[(i * 7 + i / 5) % 7];
    const char* source = sources[(i * 5 + 1) % 6];
    const bool inbound = std::string(source).rfind("192.168.", 0) != 0;
    const unsigned long lan = 0xC0A80100u + 10 + i % 5;  // 192.168.1.10-14
    unsigned long remote = 0;
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(source, "%u.%u.%u.%u", &a, &b, &c, &d);
    remote = (a << 24) | (b << 16) | (c << 8) | d;
    const int protocol = sig.sid == 2100366 ? 1 : (i % 4 == 0 ? 17 : 6);
    const long when = now - (i * 2861L) % (10 * 86400L) - 60;

    Json::Value event(Json::objectValue);
    event["sid"] = 1;
    event["sig_sid"] = sig.sid;
    event["sig_rev"] = 3;
    event["sig_name"] = sig.name;
    event["sig_class_name"] = sig.classtype;
    event["timestamp"] = KIVO::IPS::Utils::dateToStr(when);
    event["impact_flag"] = i % 3 == 0 ? 32 : 0;
    event["ip_src"] = Json::UInt64(inbound ? remote : lan);
    event["ip_dst"] = Json::UInt64(inbound ? lan : 0x08080808u);
    event["ip_ver"] = 4;
    event["ip_proto"] = protocol;
    event["ip_ttl"] = 64;
    if (protocol == 6) {
      event["tcp_sport"] = 40000 + i;
      event["tcp_dport"] = i % 2 == 0 ? 80 : 1433;
      event["tcp_seq"] = Json::UInt64(1000000ULL * i);
      event["tcp_flags"] = 2;
    } else if (protocol == 17) {
      event["udp_sport"] = 5353;
      event["udp_dport"] = 53;
      event["udp_len"] = 48;
    } else {
      event["icmp_type"] = 8;
      event["icmp_seq"] = i;
    }
    if (i % 4 == 1) {
      event["data_payload"] = "GET /index.php?id=1' OR '1'='1 HTTP/1.1\r\nUser-Agent: curl/8.0\r\n";
    }
    const int cid = writer.insertEvent(event, zoneOffset);
    event["cid"] = cid;
    writer.insertEventData(event);
  }
  std::printf("%d events written, the last with cid %d\n", kEvents, writer.getMaxEventId());

  KIVO::IPS::DB reader;
  if (!reader.connect()) {
    return false;
  }
  heading("keyword search \"1433\"");
  KIVO::IPS::Filter search;
  search.addKeyWord("1433");
  int matched = 0;
  Json::Value page;
  if (!reader.countEvents(search, matched) || !reader.listEvents(search, 0, 5, page)) {
    return false;
  }
  std::printf("%d events match; the newest five:\n", matched);
  for (const Json::Value& event : page) {
    std::printf("  %s  cid %-4lld %-16s -> %-16s %-18s %s\n", event["timestamp"].asCString(),
                static_cast<long long>(event["cid"].asInt64()), event["ip_src"].asCString(),
                event["ip_dst"].asCString(), event["sig_class_name"].asCString(),
                event["impact_flag"].asInt() == 32 ? "drop" : "alert");
  }

  heading("events per classtype");
  Json::Value classes;
  if (!reader.getClassNameCount(KIVO::IPS::Filter(), classes)) {
    return false;
  }
  for (const Json::Value& row : classes) {
    std::printf("  %-20s %s\n", row["sig_class_name"].asCString(), row["count"].asCString());
  }

  heading("dashboard statistics of the last seven days");
  KIVO::IPS::DBCache cache;
  Json::Value statistics;
  if (!cache.getStatisticData(statistics)) {
    return false;
  }
  std::printf("%s", statistics["days7"].toStyledString().c_str());
  return true;
}

// ---- Event upkeep ----------------------------------------------------------

// Writes a file of the scratch root (its folders must exist or be made).
void writeRootFile(const std::string& systemPath, const std::string& content, mode_t mode = 0644) {
  const std::string path = resolvePath(systemPath);
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

// Two LAN devices the router's device list knows: the synthetic events'
// LAN side (192.168.1.10-14) maps partly onto them.
void offerLanDevices() {
  kivo::device::DeviceRecord laptop;
  laptop.mac = kivo::device::MacAddr::FromString("3c:22:fb:10:00:0a");
  laptop.ipv4 = "192.168.1.10";
  laptop.hostname = "laptop";
  kivo::device::DeviceRecord tv;
  tv.mac = kivo::device::MacAddr::FromString("a4:77:33:10:00:0b");
  tv.ipv4 = "192.168.1.11";
  tv.hostname = "living-room-tv";
  kivo::platform::testing::setDeviceRecords({laptop, tv});
}

// Every stored event, newest first.
bool allEvents(Json::Value& events) {
  KIVO::IPS::DB reader;
  return reader.connect() && reader.listEvents(KIVO::IPS::Filter(), 0, 0, events);
}

// A few events of ruleset signatures written without their names, as a
// producer that does not know them writes them.
bool writeUnnamedEvents() {
  Signature::SignatureManager signatures;
  const Json::Value rules = signatures.listSignature("attempted-recon");
  KIVO::IPS::DBEvent writer;
  if (!writer.connect()) {
    return false;
  }
  const long now = KIVO::IPS::Utils::currentTime();
  for (Json::ArrayIndex i = 0; i < rules.size() && i < 12; ++i) {
    Json::Value event(Json::objectValue);
    event["sid"] = 1;
    event["sig_sid"] = std::stoi(rules[i]["sig_sid"].asString());
    event["sig_rev"] = std::stoi(rules[i]["rev"].asString());
    event["sig_name"] = "";
    event["sig_class_name"] = "attempted-recon";
    event["timestamp"] = KIVO::IPS::Utils::dateToStr(now - 30 - static_cast<long>(i));
    event["impact_flag"] = 0;
    event["ip_src"] = Json::UInt64(0xC0A8010Au + i % 2);  // 192.168.1.10 and .11
    event["ip_dst"] = Json::UInt64(0xCB007109u);          // 203.0.113.9
    event["ip_ver"] = 4;
    event["ip_proto"] = 6;
    event["cid"] = writer.insertEvent(event, 0);
    writer.insertEventData(event);
  }
  return true;
}

bool showEventUpkeep() {
  if (!writeUnnamedEvents()) {
    return false;
  }
  Json::Value events;
  if (!allEvents(events)) {
    return false;
  }
  KIVO::IPS::Event::EventManager manager;
  manager.updateEventMac(events);
  try {
    manager.updateEventSigName(events);
  } catch (const std::exception& error) {
    // The synthetic events' signatures are not in the sample ruleset.
    std::printf("events whose signature is not in the ruleset keep their stored name (%s)\n", error.what());
  }
  int named = 0;
  std::string example;
  for (const Json::Value& event : events) {
    if (event.isMember("sig_name")) {
      example = event["sig_name"].asString();
      ++named;
    }
  }
  Json::Value filled;
  if (!allEvents(filled)) {
    return false;
  }
  std::map<std::string, int> byDevice;
  for (const Json::Value& event : filled) {
    const std::string source = event["device_src"].asString();
    const std::string destination = event["device_dst"].asString();
    ++byDevice[(source.empty() ? "-" : source) + " -> " + (destination.empty() ? "-" : destination)];
  }
  std::printf("%u events, %d named from the signature set, e.g. \"%s\"; events per (source, destination) device:\n",
              events.size(), named, example.c_str());
  for (const auto& [pair, count] : byDevice) {
    std::printf("  %-34s %d\n", pair.c_str(), count);
  }
  return true;
}

bool showDeviceScores() {
  KIVO::IPS::Device::DeviceManager devices;
  // Traffic windows as the traffic counter writes them: one minute each,
  // ended, for both devices and an address no device holds.
  KIVO::IPS::DBBase db;
  if (!db.connect()) {
    return false;
  }
  const long now = KIVO::IPS::Utils::currentTime() / 60 * 60;
  const struct {
    const char* ip;
    long packets;
  } windows[] = {{"192.168.1.10", 250000}, {"192.168.1.11", 42000}, {"192.168.1.99", 9000}};
  for (const auto& window : windows) {
    db.execCmd("INSERT INTO loading (start_time, end_time, ip, packet_number) VALUES (" + std::to_string(now - 180) +
               ", " + std::to_string(now - 120) + ", '" + window.ip + "', " + std::to_string(window.packets) + ")");
  }
  devices.updateDeviceLoading(60);
  for (const KIVO::IPS::Device::Device& device : devices.getAllDevice()) {
    std::printf("  %s  %-16s score %llu\n", device.getMac().c_str(), device.getDeviceName().c_str(),
                device.getLoadingScore());
  }
  return true;
}

bool showNotification(const Json::Value& event) {
  const std::string classtype = event["sig_class_name"].asString();
  writeRootFile(KIVO::IPS::Paths::kNotificationConf,
                "enable_notification=yes\nsubject_prefix=[Ormsgard]\nmin_interval_mail=10\nmin_interval_sms=10\n"
                "min_interval_push=10\n");
  writeRootFile(KIVO::IPS::Paths::kNotificationFilterConf,
                "[" + classtype + "]\nenable_mail=yes\nenable_sms=no\nenable_push=yes\n");
  writeRootFile(KIVO::IPS::Paths::kTzTable, "UTC=GMT+00:00 Coordinated Universal Time\n");
  writeRootFile(KIVO::IPS::Paths::kKivoInfoConf, "redirectHTTPS=yes\nrunHTTPS=yes\nsecure_admin_port=5001\n");
  writeRootFile("/var/run/kivo-platform/interface_info.json",
                R"({"interfaces": [{"name": "br0", "ip": "192.168.1.1", "state": 2}]})");
  writeRootFile(KIVO::IPS::Paths::kRelayTool, "#!/bin/sh\necho relay.example.net/ormsgard\n", 0755);
  writeRootFile(KIVO::IPS::Paths::kDdnsTool, "#!/bin/sh\necho home.example.org\n", 0755);

  KIVO::IPS::EventNotifier notifier;
  if (!notifier.init()) {
    return false;
  }
  kivo::platform::testing::clearRecordedCalls();
  Json::Value batch(Json::arrayValue);
  batch.append(event);
  const bool sent = notifier.sendNotify(batch);
  for (const auto& call : kivo::platform::testing::recordedCalls("KIVOSysNotifySendNotificationCustomized")) {
    std::printf("notification %s\n", call.args[0].c_str());
    for (size_t i = 3; i < call.args.size(); ++i) {
      std::printf("  %s\n", call.args[i].c_str());
    }
  }
  kivo::platform::testing::stopRecording();
  return sent;
}

bool showExport() {
  writeRootFile("/var/run/kivo-platform/storage.json",
                R"({"devices": [{"has_running_systemdb": true,
                                 "partitions": [{"status": "normal", "share_name": "homes"}]}]})");
  const std::string mount = resolvePath("/volume1/homes");
  writeRootFile("/var/run/kivo-platform/shares.json", "{\"homes\": \"" + mount + "\"}");
  ::mkdir(resolvePath("/volume1").c_str(), 0755);
  ::mkdir(mount.c_str(), 0777);

  KIVO::IPS::Event::EventManager manager;
  manager.exportEventsToCSVFile();
  // The file is named by the second the export began, which the clock may
  // have left by now: the newest export in the folder is the one made.
  const std::string folder = manager.getFolderPathForExportingEvents();
  std::string newest;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("history_events_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0 &&
        name > newest) {
      newest = name;
    }
  }
  if (newest.empty()) {
    std::printf("no export file in %s\n", folder.c_str());
    return false;
  }
  const std::string file = folder + "/" + newest;
  std::ifstream in(file);
  std::printf("%s\n", file.c_str());
  std::string line;
  for (int i = 0; i < 4 && std::getline(in, line); ++i) {
    std::printf("  %s\n", line.c_str());
  }
  return in.good() || in.eof();
}

bool showEventMaintenance() {
  heading("LAN devices named from the router's device list");
  offerLanDevices();
  KIVO::IPS::Device::DeviceManager devices;
  devices.updateMacToNameTable();
  for (const KIVO::IPS::Device::Device& device : devices.getAllDevice()) {
    std::printf("  %s  %s\n", device.getMac().c_str(), device.getDeviceName().c_str());
  }
  heading("event upkeep: MACs from the device list, names from the signature set");
  if (!showEventUpkeep()) {
    return false;
  }
  heading("LAN devices with their traffic-load scores");
  if (!showDeviceScores()) {
    return false;
  }
  heading("one event notification (recorded by the notification stand-in)");
  Json::Value events;
  if (!allEvents(events) || events.empty()) {
    return false;
  }
  // The event list leaves the signature name out; the event's details have it.
  Json::Value event = events[0];
  Json::Value details;
  KIVO::IPS::DB reader;
  if (!reader.connect() || !reader.getEvent(event["sid"].asInt(), event["cid"].asInt(), details)) {
    return false;
  }
  event["sig_name"] = details["sig_name"];
  if (!showNotification(event)) {
    return false;
  }
  heading("events exported as CSV into the share folder");
  return showExport();
}


// The policy list, one line per policy.
void showPolicies(Signature::SignatureManager& manager) {
  for (const Json::Value& entry : manager.listPolicy()) {
    const std::string what = entry["type"].asInt() == 1 ? "class " + entry["name"].asString()
                                                        : "sid " + std::to_string(entry["sid"].asInt());
    std::string addresses;
    if (entry.isMember("ip_src")) {
      addresses = " from " + (entry["ip_src"].asString().empty() ? "any" : entry["ip_src"].asString()) + " to " +
                  (entry["ip_dst"].asString().empty() ? "any" : entry["ip_dst"].asString());
    }
    std::printf("  %-22s %-9s%s  \"%s\"\n", what.c_str(), entry["action"].asCString(), addresses.c_str(),
                entry["comment"].asCString());
  }
}

void showDevice(const std::string& mac) {
  for (const KIVO::IPS::Device::Device& device : KIVO::IPS::Device::DeviceManager().getAllDevice()) {
    if (device.getMac() == mac) {
      std::printf("  device %s \"%s\" detect=%s\n", mac.c_str(), device.getDeviceName().c_str(),
                  device.isDetect() ? "yes" : "no");
    }
  }
}

// Runs the backup program of this build with its arguments, as a person
// would, and returns what it printed; throws when it fails.
std::string runBackupProgram(const std::string& command, const std::string& archive = "") {
  std::printf("$ kivozeb-backup %s%s\n", command.c_str(), archive.empty() ? "" : (" " + archive).c_str());
  FILE* stream = archive.empty()
                     ? KLIBCPopen(KIVOZEB_DEMO_BACKUP_PROGRAM, "r", command.c_str(), nullptr)
                     : KLIBCPopen(KIVOZEB_DEMO_BACKUP_PROGRAM, "r", command.c_str(), archive.c_str(), nullptr);
  if (stream == nullptr) {
    throw std::runtime_error("cannot run " + std::string(KIVOZEB_DEMO_BACKUP_PROGRAM));
  }
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
    out.append(buffer, n);
  }
  if (KLIBCPclose(stream) != 0) {
    throw std::runtime_error("kivozeb-backup " + command + " failed");
  }
  std::printf("%s", out.c_str());
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

// After the policies were set: a backup is taken, a policy and a device
// change, and the backup is restored; the policy list before and after.
bool showBackupAndRestore(int changedSid) {
  heading("backup and restore of settings, policies and devices");
  // The sensor is still off here: the restore then stops the engine
  // instead of starting it.
  std::string mac = "02:00:00:00:00:01";
  std::string name = "living-room-tv";
  KIVO::IPS::Device::DeviceManager().addDevice(KIVO::IPS::Device::Device(mac, name, true, 0));
  Signature::SignatureManager manager;
  std::printf("before the backup:\n");
  showPolicies(manager);
  showDevice(mac);

  const std::string archive = runBackupProgram("backup");

  std::printf("changed: the policy of %d deleted, the device renamed and no longer inspected\n", changedSid);
  Signature::SignaturePolicy changed;
  changed.sid = changedSid;
  manager.deleteSignaturePolicy(changed);
  std::string renamed = "old-tv";
  KIVO::IPS::Device::DeviceManager().updateDevice(KIVO::IPS::Device::Device(mac, renamed, false, 0));
  showPolicies(manager);
  showDevice(mac);

  runBackupProgram("restore", archive);
  std::printf("after the restore:\n");
  showPolicies(manager);
  showDevice(mac);
  return true;
}

}  // namespace

const char kUsage[] =
    "usage: kivozeb_demo [--update-only]\n"
    "       kivozeb_demo --help\n";

int main(int argc, char** argv) {
  bool updateOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs("\nRuns the demo in the scratch root that scripts/demo.sh prepares ($KIVOZEB_ROOT);\n"
                 "--update-only runs its ruleset update alone.\n",
                 stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--update-only") {
      updateOnly = true;
      continue;
    }
    std::fprintf(stderr, "kivozeb_demo: %s: %s\n%s",
                 argument.size() > 1 && argument[0] == '-' ? "unknown option" : "unexpected argument",
                 argument.c_str(), kUsage);
    return 2;
  }
  // The engine stays off until the sensor part, which shows its start and
  // stop: the policy writes before it would otherwise restart it.
  KLIBCFileSetKeyValue(resolvePath(KIVO::IPS::Paths::kSensorConf).c_str(), "enable_sensor", "no", nullptr);
  heading("ruleset update from the vendor's server");
  KIVO::IPS::RulesetUpdater updater;
  if (!updater.update()) {
    return fail("the ruleset update failed with code " + std::to_string(updater.getError()));
  }
  std::string version;
  updater.getLocalVersion(version);
  Json::Value info;
  updater.getInfo(info);
  std::printf("installed version %s, updated %s from %s\n", version.c_str(), info["last_updated"].asCString(),
              info["last_source"].asCString());
  if (updateOnly) {
    return 0;
  }

  heading("the ruleset read into rule records");
  if (!showRuleset()) {
    return fail("cannot read the extracted ruleset");
  }

  int backupSid = 0;
  try {
    Signature::SignatureManager manager;
    heading("signatures per classtype in the database");
    std::string classtype;
    std::vector<int> sids;
    if (!pickRules(manager, classtype, sids)) {
      return fail("no classtype with two active rules");
    }

    heading("policies, set through the web API plug-in");
    const char* const policyApi = "KIVO.ZEB.Signature.Policy";
    std::printf("class policy: misc-attack disabled\n");
    Json::Value classes(Json::arrayValue);
    Json::Value misc(Json::objectValue);
    misc["class_name"] = "misc-attack";
    misc["action"] = "disabled";
    misc["signatures"] = Json::Value(Json::arrayValue);
    classes.append(misc);
    Json::Value setParams(Json::objectValue);
    setParams["policy"] = classes;
    webApi(policyApi, 1, "set", setParams);

    backupSid = sids[0];
    std::printf("signature policy: %d drop\n", sids[0]);
    Json::Value dropPolicy(Json::objectValue);
    dropPolicy["sid"] = sids[0];
    dropPolicy["action"] = "drop";
    dropPolicy["comment"] = "demo";
    webApi(policyApi, 1, "add", dropPolicy);

    std::printf("filter policy: %d disabled for traffic from 192.168.1.20\n", sids[1]);
    Json::Value filter(Json::objectValue);
    filter["sid"] = sids[1];
    filter["action"] = "disabled";
    filter["comment"] = "";
    filter["ip_src"] = "192.168.1.20";
    webApi(policyApi, 1, "add", filter);

    heading(("rule lines of " + classtype + " and its companions").c_str());
    const std::set<std::string> shown{std::to_string(sids[0]), std::to_string(sids[1])};
    showLines(classtype, shown);
    for (const char* suffix : {"_modified", "_filter", "_addition"}) {
      for (const std::string& line :
           fileLines(std::string(KIVO::IPS::Paths::kSignatureDir) + "/" + classtype + suffix)) {
        std::printf("  %-28s %s\n", (classtype + suffix).c_str(), shortened(line).c_str());
      }
    }

    heading("policy list, read back through the web API plug-in");
    std::printf("%s\n", webApi(policyApi, 1, "list", Json::Value(Json::objectValue))["list"].toStyledString().c_str());
  } catch (const std::exception& error) {
    return fail(std::string("policies: ") + error.what());
  }

  try {
    showBackupAndRestore(backupSid);
  } catch (const std::exception& error) {
    return fail(std::string("backup and restore: ") + error.what());
  }

  heading("engine configuration: enabled classtypes (each listed with its three companions)");
  KIVO::IPS::SuricataConf conf;
  if (!conf.apply()) {
    return fail("cannot write suricata.yaml, code " + std::to_string(conf.getError()));
  }
  bool inRuleFiles = false;
  int files = 0;
  for (const std::string& line : fileLines(KIVO::IPS::Paths::kSuricataConf)) {
    if (line.rfind("rule-files:", 0) == 0) {
      inRuleFiles = true;
      continue;
    }
    if (inRuleFiles && line.rfind(" - ", 0) != 0) {
      break;
    }
    if (inRuleFiles) {
      ++files;
      if (line.find('_') == std::string::npos) {
        std::printf("  %s\n", line.substr(3).c_str());
      }
    }
  }
  std::printf("%d rule files listed in suricata.yaml\n", files);

  heading("event store");
  try {
    if (!showEventStore()) {
      return fail("cannot read or write the event store");
    }
  } catch (const std::exception& error) {
    return fail(std::string("event store: ") + error.what());
  }
  try {
    if (!showEventMaintenance()) {
      return fail("cannot maintain, notify or export the events");
    }
  } catch (const std::exception& error) {
    return fail(std::string("event upkeep: ") + error.what());
  }
  return runSensorDemo();
}
