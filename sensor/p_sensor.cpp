#include "sensor/p_sensor.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_manager.h"
#include "platform/klibc.h"
#include "platform/net.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/program_utils.h"
#include "utils/string_utils.h"

namespace KIVO::IPS {

namespace {

using Utils::resolvePath;
using Utils::StringUtils;

constexpr char kInput[] = "ZEB_INPUT";
constexpr char kOutput[] = "ZEB_OUTPUT";
constexpr char kForward[] = "ZEB_FORWARD";
constexpr char kInputHook[] = "KIVO_INPUT_ACCEPT";
constexpr char kForwardHook[] = "KIVO_FORWARD_ACCEPT";
constexpr char kSetName[] = "ZEBset";
constexpr char kRouterMac[] = "00:00:00:00:00:00";
constexpr char kMode[] = "MODE=ips";
// A hook found more often than this is not ours to chase further.
constexpr int kMaxHookRemovals = 64;

// One "/sbin/iptables" run with the arguments given; its exit status. What
// it prints (a "-C" that finds no rule complains) goes to the log.
int runIptables(const std::vector<const char*>& args) {
  return Utils::runSystemProgram(Paths::kIptables, std::vector<std::string>(args.begin(), args.end()));
}

// One line of an iptables-restore input. Its words are separated by
// blanks and read without a shell, but quotes and "#" mean something to
// the reader: a word with anything but the characters of interface names,
// chains, numbers and marks is refused.
std::string restoreLine(const std::vector<const char*>& args) {
  std::string line;
  for (const char* arg : args) {
    const std::string word(arg);
    bool plain = !word.empty();
    for (const char c : word) {
      plain = plain && (std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("-_.:/@+", c) != nullptr);
    }
    if (!plain) {
      throw IPSSystemException(StringUtils::format("Bad iptables argument [%s]", word.c_str()));
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return line + "\n";
}

// How many jumps from `hook` to `chain` the filter table holds now; 0 when
// `hook` cannot be listed (iptables' complaint goes to the log).
int countHooks(const char* hook, const char* chain) {
  std::string listing;
  constexpr size_t kListingBytes = 1 << 20;
  if (Utils::readSystemProgramOutput(Paths::kIptables, {"-S", hook}, listing, kListingBytes) != 0) {
    return 0;
  }
  const std::string wanted = StringUtils::format("-A %s -j %s", hook, chain);
  int count = 0;
  for (std::string line : StringUtils::split(listing, '\n')) {
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    count += line == wanted ? 1 : 0;
  }
  return count;
}

// The queue target: every diverted packet goes to queue 557. With the
// bypass a packet passes uninspected while no engine listens (the owner
// chose availability); without it the packet is dropped until an engine
// reads the queue again (the owner chose security).
const std::vector<const char*> kQueueOrPass = {"-j", "NFQUEUE", "--queue-num", "557", "--queue-bypass"};
const std::vector<const char*> kQueueOrDrop = {"-j", "NFQUEUE", "--queue-num", "557"};

// Holds the firewall lock, waiting for another holder; released with the
// object.
class FirewallLock {
 public:
  FirewallLock() : path(resolvePath(Paths::kIptableLock)) {
    // A lock file another user made there is refused, never locked.
    Utils::FileUtils::PrepareLockFile(path);
    while (KLIBCFileLockByFile(path.c_str(), 1, &fd) == 0) {
      if (KLIBCErrGet() != KLIBC_ERR_LOCK) {
        KLIBCFileUnlockByFile(fd);
        throw IPSSystemException("Failed to lock zeb iptable");
      }
    }
  }
  ~FirewallLock() { KLIBCFileUnlockByFile(fd); }
  FirewallLock(const FirewallLock&) = delete;
  FirewallLock& operator=(const FirewallLock&) = delete;

 private:
  std::string path;
  int fd = -1;
};

std::string failedInsert(const char* chain, const std::string& ifname) {
  return StringUtils::format("Failed to insert IPS iptables rule on [%s] chain [%s]", chain, ifname.c_str());
}

}  // namespace

PSensor::PSensor(const Json::Value& settings) : SensorBase(settings) {}

PSensor::~PSensor() = default;

int PSensor::iptables(std::initializer_list<const char*> args, const std::vector<const char*>& tail) {
  std::vector<const char*> all(args);
  all.insert(all.end(), tail.begin(), tail.end());
  if (batch != nullptr) {
    batch->append(restoreLine(all));
    return 0;
  }
  return runIptables(all);
}

// Removes every jump from `hook` to `chain` (one per check that finds it,
// or, written into a transaction, as many as the table holds), then
// flushes `chain`.
void PSensor::removeHookAndFlush(const char* hook, const char* chain) {
  if (batch != nullptr) {
    for (int i = countHooks(hook, chain); i > 0; --i) {
      iptables({"-D", hook, "-j", chain});
    }
  } else {
    for (int i = 0; i < kMaxHookRemovals && iptables({"-C", hook, "-j", chain}) == 0; ++i) {
      if (iptables({"-D", hook, "-j", chain}) != 0) {
        throw IPSSystemException(StringUtils::format("Failed to remove IPS iptables rule on [%s] chain", chain));
      }
    }
  }
  if (iptables({"-F", chain}) != 0) {
    throw IPSSystemException(StringUtils::format("Failed to remove IPS iptables rule on [%s] chain", chain));
  }
}

void PSensor::commitBatch(const std::string& rules) {
  // Never committed: the input goes with the object on every way out.
  Utils::AtomicFile input(resolvePath(Paths::kIptablesRestoreInput));
  input.append("*filter\n" + rules + "COMMIT\n");
  input.close();
  if (Utils::runSystemProgram(Paths::kIptablesRestore, {"--noflush", input.path()}) != 0) {
    throw IPSSystemException("Failed to replace IPS iptables rules");
  }
}

PSensor::DeviceSelection PSensor::readDevices() {
  DeviceSelection selection;
  Device::DeviceManager manager;
  for (const Device::Device& device : manager.getAllDevice()) {
    if (device.getMac() == kRouterMac) {
      selection.routerProtected = device.isDetect();
      break;
    }
  }
  for (const Device::Device& device : manager.getDeviceByDetect(!getDefaultDetect())) {
    if (device.getMac() != kRouterMac) {
      selection.members.push_back(device.getMac());
    }
  }
  return selection;
}

// ---- The whole programme -------------------------------------------------------------

bool PSensor::setIptable() {
  try {
    const DeviceSelection devices = readDevices();
    Json::Value ifnames;
    if (!listActivatedIfnames(ifnames)) {
      throw IPSSystemException("Failed to list interface");
    }
    return programme(devices, ifnames);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to reload iptables with exception %s", e.what());
    return false;
  }
}

bool PSensor::programme(const DeviceSelection& devices, const Json::Value& ifnames) {
  try {
    // In security mode the programme is replaced in one transaction: the
    // old one stays whole until the new one is whole, so no packet finds
    // the chains empty (and passes uninspected) while they are rewritten.
    const bool security = GetFailedOpenValue() == "no";
    queue = security ? kQueueOrDrop : kQueueOrPass;
    FirewallLock lock;
    try {
      std::string rules;
      struct BatchScope {
        std::string*& target;
        ~BatchScope() { target = nullptr; }
      } scope{batch};
      batch = security ? &rules : nullptr;
      cleanInputIptable();
      cleanOutputIptable();
      cleanForwardIptable();
      setNetFilter(true);
      if (devices.routerProtected) {
        setInputIptable(ifnames);
        setOutputIptable(ifnames);
      }
      if (!setIpset(devices)) {
        throw IPSSystemException(StringUtils::format("Failed to set ipset %s", kSetName));
      }
      setForwardIptable(ifnames);
      setSkipIptable();
      if (security) {
        batch = nullptr;
        commitBatch(rules);
      }
      return true;
    } catch (const std::exception& e) {
      KIVO_LOG_ERR("Failed to reload iptables with exception %s", e.what());
      if (security) {
        // Nothing of the new programme was applied; the previous one, if
        // any, stays whole and keeps the WAN traffic in the queue.
        return false;
      }
      // Never leave a half programme: queue rules without their exemptions
      // would hold traffic the router expects to pass.
      removeProgramme();
      return false;
    }
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to reload iptables with exception %s", e.what());
    return false;
  }
}

void PSensor::removeProgramme() {
  for (void (PSensor::*step)() : {&PSensor::cleanInputIptable, &PSensor::cleanOutputIptable,
                                  &PSensor::cleanForwardIptable}) {
    try {
      (this->*step)();
    } catch (const std::exception& e) {
      KIVO_LOG_ERR("Failed to clean iptable  with exception %s", e.what());
    }
  }
  cleanIpset();
  try {
    setNetFilter(false);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to clean iptable  with exception %s", e.what());
  }
}

bool PSensor::cleanIptable() {
  try {
    FirewallLock lock;
    cleanInputIptable();
    cleanOutputIptable();
    cleanForwardIptable();
    cleanIpset();
    setNetFilter(false);
    return true;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to clean iptable  with exception %s", e.what());
    return false;
  }
}

// ---- Cleaning -------------------------------------------------------------------------

void PSensor::cleanInputIptable() { removeHookAndFlush(kInputHook, kInput); }

void PSensor::cleanOutputIptable() {
  if (iptables({"-F", kOutput}) != 0) {
    throw IPSSystemException(StringUtils::format("Failed to remove IPS iptables rule on [%s] chain", kOutput));
  }
}

void PSensor::cleanForwardIptable() { removeHookAndFlush(kForwardHook, kForward); }

// ---- Programming ----------------------------------------------------------------------

void PSensor::setInputIptable(const Json::Value& ifnames) {
  if (ifnames.empty()) {
    return;
  }
  for (const Json::Value& name : ifnames) {
    const std::string ifname = name.asString();
    if (iptables({"-I", kInput, "-i", ifname.c_str()}, queue) != 0) {
      throw IPSSystemException(failedInsert(kInput, ifname));
    }
    if (!skipL2TPPackets(ifname)) {
      throw IPSSystemException(
          StringUtils::format("Failed to insert IPS iptales rule to skip L2TP packets [%s]", ifname.c_str()));
    }
  }
  if (iptables({"-I", kInputHook, "-j", kInput}) != 0) {
    throw IPSSystemException(StringUtils::format("Failed to insert IPS iptables rule for [%s] chain", kInput));
  }
}

bool PSensor::skipL2TPPackets(const std::string& ifname) {
  const char* const name = ifname.c_str();
  const std::vector<std::vector<const char*>> rules = {
      {"-p", "50", "-j", "RETURN"},
      {"-p", "51", "-j", "RETURN"},
      {"-p", "udp", "--dport", "1701", "-j", "RETURN"},
      {"-p", "udp", "--dport", "4500", "-j", "RETURN"},
      {"-p", "udp", "--dport", "500", "-j", "RETURN"},
  };
  for (const auto& rule : rules) {
    if (iptables({"-I", kInput, "-i", name}, rule) != 0) {
      KIVO_LOG_ERR("Failed to insert IPS iptables rule on [%s] chain [%s]", kInput, name);
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
  }
  return true;
}

void PSensor::setOutputIptable(const Json::Value& ifnames) {
  for (const Json::Value& name : ifnames) {
    const std::string ifname = name.asString();
    if (iptables({"-I", kOutput, "-o", ifname.c_str()}, queue) != 0) {
      throw IPSSystemException(failedInsert(kOutput, ifname));
    }
  }
}

void PSensor::setForwardIptable(const Json::Value& ifnames) {
  if (ifnames.empty()) {
    return;
  }
  const bool everyDevice = getDefaultDetect();
  for (const Json::Value& name : ifnames) {
    const std::string ifname = name.asString();
    const char* const ifn = ifname.c_str();
    bool ok = true;
    if (everyDevice) {
      // Excluded devices (the set's members) return before the queue.
      ok = iptables({"-I", kForward, "-i", ifn}, queue) == 0 &&
           iptables({"-I", kForward, "-o", ifn}, queue) == 0 &&
           iptables({"-I", kForward, "-m", "set", "--match-set", kSetName, "dst", "-i", ifn, "-j", "RETURN"}) == 0 &&
           iptables({"-I", kForward, "-m", "set", "--match-set", kSetName, "src", "-o", ifn, "-j", "RETURN"}) == 0;
    } else {
      // Only the selected devices (the set's members) are queued.
      ok = iptables({"-I", kForward, "-m", "set", "--match-set", kSetName, "dst", "-i", ifn}, queue) == 0 &&
           iptables({"-I", kForward, "-m", "set", "--match-set", kSetName, "src", "-o", ifn}, queue) == 0;
    }
    if (!ok) {
      throw IPSSystemException(failedInsert(kForward, ifname));
    }
  }
  if (iptables({"-I", kForwardHook, "-j", kForward}) != 0) {
    throw IPSSystemException(StringUtils::format("Failed to insert IPS iptables rule for [%s] chain", kForward));
  }
}

bool PSensor::skipPacketsWithMark(const char* mark, const char* mask) {
  if (mark == nullptr || mask == nullptr) {
    KIVO_LOG_ERR("Bad mark or mask");
    return false;
  }
  const std::string value = std::string(mark) + "/" + mask;
  for (const char* chain : {kInput, kOutput, kForward}) {
    if (iptables({"-I", chain, "-m", "mark", "--mark", value.c_str(), "-j", "RETURN"}) != 0) {
      KIVO_LOG_ERR("Failed to insert rule on [%s]", chain);
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
  }
  return true;
}

bool PSensor::skipRepeatPackets() { return skipPacketsWithMark("0x100000", "0x100000"); }

bool PSensor::skipNFQPackets() { return skipPacketsWithMark("0x8000000", "0x8000000"); }

void PSensor::setSkipIptable() {
  if (!skipRepeatPackets()) {
    throw IPSSystemException("Failed to set skip repeat packets");
  }
  if (!skipNFQPackets()) {
    throw IPSSystemException("Failed to set skip nfq packets");
  }
}

void PSensor::setNetFilter(bool on) {
  const std::string path = resolvePath(Paths::kBridgeNetfilterSwitch);
  if (KLIBCFileExist(path.c_str()) != 1) {
    KIVO_LOG_DEBUG("%s not exist", path.c_str());
    return;
  }
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) {
    throw IPSFileException("Failed to open proc file");
  }
  bool bridgeMode = false;
  try {
    bridgeMode = kivo::net::DI<kivo::net::Topology>::Make(nullptr)->IsBridgeMode();
  } catch (...) {
    fclose(file);
    throw;
  }
  const char* value = on && !bridgeMode ? "wan_only" : "off";
  const bool written = fputs(value, file) >= 0;
  if (fclose(file) != 0 || !written) {
    throw IPSFileException("Failed to write proc file");
  }
}

// ---- The device set ---------------------------------------------------------------------

kivo::ipset::Ipset::IpsetData PSensor::getDeviceIpsetData(const DeviceSelection& devices) const {
  kivo::ipset::Ipset::IpsetData data;
  data.entryType = 3;
  data.name = kSetName;
  data.members = devices.members;
  return data;
}

bool PSensor::isIpsetExist() {
  const std::vector<bool> found = kivo::ipset::Ipset().isExist({kSetName});
  return !found.empty() && found[0];
}

bool PSensor::setIpset(const DeviceSelection& devices) {
  const kivo::ipset::Ipset::IpsetData data = getDeviceIpsetData(devices);
  kivo::ipset::Ipset ipset;
  if (isIpsetExist()) {
    return ipset.update({data});
  }
  return ipset.create({data}, kivo::ipset::Ipset::NameType::HashMac).empty();
}

void PSensor::cleanIpset() { kivo::ipset::Ipset().remove({kSetName}); }

// ---- The engine job around the programme ----------------------------------------------

bool PSensor::startEngineJob() {
  recordEngineConfiguration();
  if (Utils::runSystemProgram(Paths::kStart, {"kivosuricata", kMode}) != 0) {
    KIVO_LOG_ERR("Failed to execute start suricata daemon [%s]", kMode);
    return false;
  }
  return true;
}

bool PSensor::stopEngineJob() {
  if (Utils::runSystemProgram(Paths::kStop, {"kivosuricata"}) != 0) {
    KIVO_LOG_ERR("Failed to stop suricata daemon");
    return false;
  }
  return true;
}

bool PSensor::startSensorImpl() {
  if (!setIptable()) {
    KIVO_LOG_ERR("Failed to reload iptable");
    return false;
  }
  if (!startEngineJob()) {
    removeAfterFailedStart();
    return false;
  }
  return true;
}

void PSensor::removeAfterFailedStart() {
  if (GetFailedOpenValue() == "no") {
    // Security: with no engine on the queue the programme drops what it
    // diverts, which is what the owner chose over uninspected traffic. It
    // stays until a start succeeds or stop() removes it.
    KIVO_LOG_ERR("The engine is not running, WAN traffic stays blocked until the sensor starts or is stopped");
    return;
  }
  // Availability: with the bypass the programme would let every diverted
  // packet pass as if inspected.
  if (!cleanIptable()) {
    KIVO_LOG_ERR("Failed to clean iptable");
  }
}

bool PSensor::stopSensorImpl() {
  if (!stopEngineJob()) {
    return false;
  }
  if (!cleanIptable()) {
    KIVO_LOG_ERR("Failed to clean iptable");
  }
  return true;
}

bool PSensor::restartSensorImpl() {
  // Everything that can fail without touching the engine is read first: a
  // database or listing failure then leaves the running engine as it is.
  DeviceSelection devices;
  Json::Value ifnames;
  try {
    devices = readDevices();
    if (!listActivatedIfnames(ifnames)) {
      throw IPSSystemException("Failed to list interface");
    }
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to reload iptables with exception %s", e.what());
    KIVO_LOG_ERR("Failed to set iptable");
    return false;
  }
  if (!stopEngineJob()) {
    return false;
  }
  if (!programme(devices, ifnames)) {
    KIVO_LOG_ERR("Failed to set iptable");
    return false;
  }
  if (!startEngineJob()) {
    removeAfterFailedStart();
    return false;
  }
  return true;
}

}  // namespace KIVO::IPS
