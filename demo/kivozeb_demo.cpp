// Runs the system's main road in the scratch root that scripts/demo.sh
// prepares ($KIVOZEB_ROOT, a private database cluster, a loopback server
// standing in for the ruleset vendor's): a ruleset update (download,
// conversion into per-classtype rule files, signature database), the
// signature counts, policies set through the web API plug-in (requests run
// by the host program kivowebapi, as the web UI's would be) and carried into
// the rule files as generated copies, a backup of them restored after a
// change, and the engine configuration listing the enabled classtypes.

#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/ruleset_config.h"
#include "platform/klibc.h"
#include "convertor/rule_convertor.h"
#include "device/device.h"
#include "device/device_manager.h"
#include "sensor/suricata_conf.h"
#include "signature/signature_manager.h"
#include "updater/ruleset_updater.h"
#include "utils/json_utils.h"
#include "utils/paths.h"
#include "utils/signature_utils.h"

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
  // The sensor stays off in the demo: the restore then stops the engine
  // instead of starting it.
  KLIBCFileSetKeyValue(resolvePath(KIVO::IPS::Paths::kSensorConf).c_str(), "enable_sensor", "no", nullptr);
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

int main() {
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
  return 0;
}
