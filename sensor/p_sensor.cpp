#include "sensor/p_sensor.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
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
// The connection-mark bits that hold the generation of the security-mode
// programme a TCP connection began under (1 to 15; 0: none). They stay
// clear of the packet marks the engine uses (0x100000, 0x8000000).
constexpr unsigned kGenerationMask = 0xf0000000U;
constexpr unsigned kGenerationShift = 28;
constexpr unsigned kGenerations = 15;

// One "/sbin/iptables" run with the arguments given; its exit status. What
// it prints (a "-C" that finds no rule complains) goes to the log.
int runIptables(const std::vector<const char*>& args) {
  return Utils::runSystemProgram(Paths::kIptables, std::vector<std::string>(args.begin(), args.end()));
}

// One line of an iptables-restore input. Its words are separated by
// blanks and read without a shell, but quotes and "#" mean something to
// the reader: a word with anything but the characters of interface names,
// chains, numbers and marks (or a lone "!") is refused.
std::string restoreLine(const std::vector<const char*>& args) {
  std::string line;
  for (const char* arg : args) {
    const std::string word(arg);
    bool plain = !word.empty();
    for (const char c : word) {
      plain = plain && (std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("-_.:/@+", c) != nullptr);
    }
    // "!" alone negates the match that follows it.
    if (!plain && word != "!") {
      throw IPSSystemException(StringUtils::format("Bad iptables argument [%s]", word.c_str()));
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return line + "\n";
}

// How many jumps from `hook` to `chain` the filter table holds now. A
// listing that fails throws: read as "none", each programme would add one
// more jump.
int countHooks(const char* hook, const char* chain) {
  std::string listing;
  constexpr size_t kListingBytes = 1 << 20;
  if (Utils::readSystemProgramOutput(Paths::kIptables, {"-S", hook}, listing, kListingBytes) != 0) {
    throw IPSSystemException(StringUtils::format("Failed to list iptables chain [%s]", hook));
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

// The generations (1 to 15) that the connection marks in `chain` set, the
// first one found first; a listing that fails throws.
std::vector<unsigned> generationsIn(const char* chain) {
  std::string listing;
  constexpr size_t kListingBytes = 1 << 20;
  if (Utils::readSystemProgramOutput(Paths::kIptables, {"-S", chain}, listing, kListingBytes) != 0) {
    throw IPSSystemException(StringUtils::format("Failed to list iptables chain [%s]", chain));
  }
  const std::string mask = StringUtils::format("/0x%x", kGenerationMask);
  std::vector<unsigned> found;
  for (const std::string& line : StringUtils::split(listing, '\n')) {
    const size_t at = line.find("-j CONNMARK --set-xmark 0x");
    if (at == std::string::npos) {
      continue;
    }
    const std::string value = line.substr(at + std::strlen("-j CONNMARK --set-xmark "));
    if (value.find(mask) == std::string::npos) {
      continue;
    }
    const unsigned long mark = std::strtoul(value.c_str(), nullptr, 16);
    found.push_back(static_cast<unsigned>((mark & kGenerationMask) >> kGenerationShift));
  }
  return found;
}

// The generation of the security-mode programme about to replace the one
// in the chains: the next after the first mark of ZEB_FORWARD, passing
// over every generation any of the chains holds (a hand-edited or flushed
// chain must not make the programme in force's generation the new one, or
// the connections it marked would not be reset).
unsigned nextGeneration(const std::vector<const char*>& chains) {
  std::vector<bool> held(kGenerations + 1, false);
  unsigned current = 0;
  bool first = true;
  for (const char* chain : chains) {
    for (const unsigned generation : generationsIn(chain)) {
      current = first ? generation : current;
      first = false;
      held[generation] = true;
    }
  }
  unsigned next = current % kGenerations + 1;
  for (unsigned tried = 0; tried < kGenerations && held[next]; ++tried) {
    next = next % kGenerations + 1;
  }
  return next;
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

// ---- Where the rules go -------------------------------------------------------------

// The programme's rules, each one iptables command line: run at once, or
// collected into one transaction. Either way a rule that cannot be taken
// throws (with `failure`), so no caller has a status to forget.
class FirewallRules {
 public:
  virtual ~FirewallRules() = default;
  virtual void add(const std::vector<const char*>& args, const std::string& failure) = 0;
  // Removes every jump from `hook` to `chain`.
  virtual void removeHooks(const char* hook, const char* chain) = 0;
};

namespace {

// Availability mode and the removal of the programme: each rule is one
// iptables run, at once.
class CommandRules final : public FirewallRules {
 public:
  void add(const std::vector<const char*>& args, const std::string& failure) override {
    if (runIptables(args) != 0) {
      throw IPSSystemException(failure);
    }
  }
  // One removal per check that finds a jump.
  void removeHooks(const char* hook, const char* chain) override {
    for (int i = 0; i < kMaxHookRemovals && runIptables({"-C", hook, "-j", chain}) == 0; ++i) {
      add({"-D", hook, "-j", chain},
          StringUtils::format("Failed to remove IPS iptables rule on [%s] chain", chain));
    }
  }
};

// Security mode: the rules are lines of one iptables-restore transaction of
// the filter table that keeps the table's other rules; nothing of them
// applies before commit(), and a commit that fails applies none of them.
// The input goes to the program through its standard input, so no file
// another user could reach holds it.
class RestoreTransaction final : public FirewallRules {
 public:
  void add(const std::vector<const char*>& args, const std::string& /*failure*/) override {
    lines += restoreLine(args);
  }
  // As many removals as the table holds jumps now.
  void removeHooks(const char* hook, const char* chain) override {
    for (int i = countHooks(hook, chain); i > 0; --i) {
      add({"-D", hook, "-j", chain}, "");
    }
  }
  void commit() const {
    if (Utils::runSystemProgramWithInput(Paths::kIptablesRestore, {"--noflush"}, "*filter\n" + lines + "COMMIT\n") !=
        0) {
      throw IPSSystemException("Failed to replace IPS iptables rules");
    }
  }

 private:
  std::string lines;
};

// The device set of a security-mode programme, made whole with the
// transaction: the rules read "ZEBset" with the meaning "default_detect"
// gives its members, so the new members must not meet the old rules, nor
// the old members the new rules. Where a set is in place, the new members
// wait in a set of their own and are swapped in right after the commit; a
// commit that fails leaves the set in place untouched. Where none is, the
// set is made before the commit (no rule reads it yet) and removed again
// when the commit fails.
class StagedDeviceSet {
 public:
  explicit StagedDeviceSet(kivo::ipset::Ipset::IpsetData data) : data_(std::move(data)) {
    kivo::ipset::Ipset ipset;
    const std::vector<bool> found = ipset.isExist({data_.name, staging()});
    replacing_ = !found.empty() && found[0];
    if (found.size() > 1 && found[1]) {
      ipset.remove({staging()});  // left over by an interrupted programme
    }
    kivo::ipset::Ipset::IpsetData staged = data_;
    staged.name = replacing_ ? staging() : data_.name;
    if (!ipset.create({staged}, kivo::ipset::Ipset::NameType::HashMac).empty()) {
      throw IPSSystemException(StringUtils::format("Failed to set ipset %s", data_.name.c_str()));
    }
    pending_ = true;
  }
  ~StagedDeviceSet() {
    if (pending_) {
      kivo::ipset::Ipset().remove({replacing_ ? staging() : data_.name});
    }
  }
  StagedDeviceSet(const StagedDeviceSet&) = delete;
  StagedDeviceSet& operator=(const StagedDeviceSet&) = delete;

  // After the commit: the new members go live. Throws when they cannot (the
  // new rules then read the previous members).
  void swapIn() {
    pending_ = false;
    if (!replacing_) {
      return;
    }
    kivo::ipset::Ipset ipset;
    const bool swapped = ipset.swap(data_.name, staging());
    ipset.remove({staging()});
    if (!swapped) {
      throw IPSSystemException(StringUtils::format("Failed to swap ipset %s", data_.name.c_str()));
    }
  }

 private:
  std::string staging() const { return data_.name + "-next"; }
  kivo::ipset::Ipset::IpsetData data_;
  bool replacing_ = false;
  bool pending_ = false;
};

}  // namespace

PSensor::PSensor(const Json::Value& settings) : SensorBase(settings) {}

PSensor::~PSensor() = default;

// A queue rule for what `match` selects. In security mode it comes after a
// rule that resets each TCP connection that did not begin under this
// programme (its mark is another generation, or none): a new engine would pick such a connection up in the middle
// and pass its first data unjudged; reset, the client connects again and
// the engine sees the connection whole.
void PSensor::addQueueRule(FirewallRules& rules, std::initializer_list<const char*> match,
                           const std::string& failure) {
  std::vector<const char*> rule(match);
  rule.insert(rule.end(), queue.begin(), queue.end());
  rules.add(rule, failure);
  if (generation.empty()) {
    return;
  }
  std::vector<const char*> reset(match);
  // Every state conntrack gives a tracked packet: a connection that
  // conntrack meets in the middle (its entry expired or flushed) is "new"
  // with no mark, and is as old as any "established" one.
  reset.insert(reset.end(), {"-p", "tcp", "-m", "connmark", "!", "--mark", generation.c_str(), "-j", "REJECT",
                             "--reject-with", "tcp-reset"});
  rules.add(reset, failure);
}

// Removes every jump from `hook` to `chain`, then flushes `chain`.
void PSensor::removeHookAndFlush(FirewallRules& rules, const char* hook, const char* chain) {
  rules.removeHooks(hook, chain);
  rules.add({"-F", chain}, StringUtils::format("Failed to remove IPS iptables rule on [%s] chain", chain));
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
    const bool security = GetFailedOpenValue() == "no";
    queue = security ? kQueueOrDrop : kQueueOrPass;
    FirewallLock lock;
    if (security) {
      return programmeInOneTransaction(devices, ifnames);
    }
    try {
      generation.clear();
      CommandRules rules;
      setNetFilter(true);
      writeProgramme(rules, devices, ifnames, [&] {
        if (!setIpset(devices)) {
          throw IPSSystemException(StringUtils::format("Failed to set ipset %s", kSetName));
        }
      });
      return true;
    } catch (const std::exception& e) {
      KIVO_LOG_ERR("Failed to reload iptables with exception %s", e.what());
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

// The old programme stays whole until the new one is whole, so no packet
// finds the chains empty (and passes uninspected) while they are
// rewritten; a failure at any step leaves the previous programme and its
// set as they were.
bool PSensor::programmeInOneTransaction(const DeviceSelection& devices, const Json::Value& ifnames) {
  try {
    // Each programme goes with a new engine: its generation differs from
    // the one of the programme it replaces.
    const unsigned next = nextGeneration({kForward, kInput, kOutput});
    generation = StringUtils::format("0x%x/0x%x", next << kGenerationShift, kGenerationMask);
    StagedDeviceSet set(getDeviceIpsetData(devices));
    RestoreTransaction transaction;
    writeProgramme(transaction, devices, ifnames, [] {});
    setNetFilter(true);
    transaction.commit();
    set.swapIn();
    return true;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to reload iptables with exception %s", e.what());
    return false;
  }
}

// The programme's rules, in order, into `rules`; `setIpset` runs where the
// forward rules are about to name the set.
void PSensor::writeProgramme(FirewallRules& rules, const DeviceSelection& devices, const Json::Value& ifnames,
                             const std::function<void()>& setIpset) {
  for (const Json::Value& name : ifnames) {
    // iptables reads a trailing "+" as a wildcard: "-i v+" would queue
    // (and in security mode reset) every interface whose name begins "v".
    const std::string ifname = name.asString();
    if (ifname.empty() || ifname.back() == '+') {
      throw IPSSystemException(
          StringUtils::format("Interface name [%s] cannot be matched alone by iptables", ifname.c_str()));
    }
  }
  cleanInputIptable(rules);
  cleanOutputIptable(rules);
  cleanForwardIptable(rules);
  if (devices.routerProtected) {
    setInputIptable(rules, ifnames);
    setOutputIptable(rules, ifnames);
  }
  setIpset();
  setForwardIptable(rules, ifnames);
  setGenerationIptable(rules);
  setSkipIptable(rules);
}

void PSensor::removeProgramme() {
  CommandRules rules;
  for (void (PSensor::*step)(FirewallRules&) : {&PSensor::cleanInputIptable, &PSensor::cleanOutputIptable,
                                                &PSensor::cleanForwardIptable}) {
    try {
      (this->*step)(rules);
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
    CommandRules rules;
    cleanInputIptable(rules);
    cleanOutputIptable(rules);
    cleanForwardIptable(rules);
    cleanIpset();
    setNetFilter(false);
    return true;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to clean iptable  with exception %s", e.what());
    return false;
  }
}

// ---- Cleaning -------------------------------------------------------------------------

void PSensor::cleanInputIptable(FirewallRules& rules) { removeHookAndFlush(rules, kInputHook, kInput); }

void PSensor::cleanOutputIptable(FirewallRules& rules) {
  rules.add({"-F", kOutput}, StringUtils::format("Failed to remove IPS iptables rule on [%s] chain", kOutput));
}

void PSensor::cleanForwardIptable(FirewallRules& rules) { removeHookAndFlush(rules, kForwardHook, kForward); }

// ---- Programming ----------------------------------------------------------------------

void PSensor::setInputIptable(FirewallRules& rules, const Json::Value& ifnames) {
  if (ifnames.empty()) {
    return;
  }
  for (const Json::Value& name : ifnames) {
    const std::string ifname = name.asString();
    addQueueRule(rules, {"-I", kInput, "-i", ifname.c_str()}, failedInsert(kInput, ifname));
    skipL2TPPackets(rules, ifname);
  }
  rules.add({"-I", kInputHook, "-j", kInput},
            StringUtils::format("Failed to insert IPS iptables rule for [%s] chain", kInput));
}

void PSensor::skipL2TPPackets(FirewallRules& rules, const std::string& ifname) {
  const char* const name = ifname.c_str();
  const std::vector<std::vector<const char*>> exempt = {
      {"-p", "50", "-j", "RETURN"},
      {"-p", "51", "-j", "RETURN"},
      {"-p", "udp", "--dport", "1701", "-j", "RETURN"},
      {"-p", "udp", "--dport", "4500", "-j", "RETURN"},
      {"-p", "udp", "--dport", "500", "-j", "RETURN"},
  };
  for (const auto& rule : exempt) {
    std::vector<const char*> args = {"-I", kInput, "-i", name};
    args.insert(args.end(), rule.begin(), rule.end());
    rules.add(args, StringUtils::format("Failed to insert IPS iptales rule to skip L2TP packets [%s]", name));
  }
}

void PSensor::setOutputIptable(FirewallRules& rules, const Json::Value& ifnames) {
  for (const Json::Value& name : ifnames) {
    const std::string ifname = name.asString();
    addQueueRule(rules, {"-I", kOutput, "-o", ifname.c_str()}, failedInsert(kOutput, ifname));
  }
}

void PSensor::setForwardIptable(FirewallRules& rules, const Json::Value& ifnames) {
  if (ifnames.empty()) {
    return;
  }
  const bool everyDevice = getDefaultDetect();
  for (const Json::Value& name : ifnames) {
    const std::string ifname = name.asString();
    const char* const ifn = ifname.c_str();
    const std::string failure = failedInsert(kForward, ifname);
    if (everyDevice) {
      // Excluded devices (the set's members) return before the queue.
      addQueueRule(rules, {"-I", kForward, "-i", ifn}, failure);
      addQueueRule(rules, {"-I", kForward, "-o", ifn}, failure);
      rules.add({"-I", kForward, "-m", "set", "--match-set", kSetName, "dst", "-i", ifn, "-j", "RETURN"}, failure);
      rules.add({"-I", kForward, "-m", "set", "--match-set", kSetName, "src", "-o", ifn, "-j", "RETURN"}, failure);
    } else {
      // Only the selected devices (the set's members) are queued.
      addQueueRule(rules, {"-I", kForward, "-m", "set", "--match-set", kSetName, "dst", "-i", ifn}, failure);
      addQueueRule(rules, {"-I", kForward, "-m", "set", "--match-set", kSetName, "src", "-o", ifn}, failure);
    }
  }
  rules.add({"-I", kForwardHook, "-j", kForward},
            StringUtils::format("Failed to insert IPS iptables rule for [%s] chain", kForward));
}

// Security mode: each TCP connection is marked with the programme's
// generation by its first packet (a SYN, or the SYN-ACK of one the router
// opened), in every chain, above the queue rules and their resets. Only
// while the connection is not yet established both ways (not "assured"):
// conntrack lets a SYN that a client sends on its own established
// connection through as part of it, and such a SYN must not make a
// connection older than the engine pass for a new one.
void PSensor::setGenerationIptable(FirewallRules& rules) {
  if (generation.empty()) {
    return;
  }
  for (const char* chain : {kInput, kOutput, kForward}) {
    rules.add({"-I", chain, "-p", "tcp", "--tcp-flags", "SYN", "SYN", "-m", "conntrack", "!", "--ctstatus",
               "ASSURED", "-j", "CONNMARK", "--set-xmark", generation.c_str()},
              StringUtils::format("Failed to insert IPS iptables rule on [%s] chain", chain));
  }
}

// Packets marked `mark` (value and mask) return before the queue, in every
// chain.
void PSensor::skipPacketsWithMark(FirewallRules& rules, const char* mark, const char* failure) {
  const std::string value = std::string(mark) + "/" + mark;
  for (const char* chain : {kInput, kOutput, kForward}) {
    rules.add({"-I", chain, "-m", "mark", "--mark", value.c_str(), "-j", "RETURN"},
              StringUtils::format("%s: failed to insert rule on [%s]", failure, chain));
  }
}

void PSensor::setSkipIptable(FirewallRules& rules) {
  // Handed back by the engine to be seen again.
  skipPacketsWithMark(rules, "0x100000", "Failed to set skip repeat packets");
  // Bypassed by the engine.
  skipPacketsWithMark(rules, "0x8000000", "Failed to set skip nfq packets");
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

// With the staged set a security-mode change that was killed between its
// commit and the end of the exchange left behind (no rule reads it).
void PSensor::cleanIpset() {
  kivo::ipset::Ipset ipset;
  const std::string staged = std::string(kSetName) + "-next";
  const std::vector<bool> found = ipset.isExist({staged});
  if (!found.empty() && found[0]) {
    ipset.remove({staged});
  }
  ipset.remove({kSetName});
}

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
