#include "signature/signature_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <set>
#include <vector>

#include "db/db_policy.h"
#include "db/db_signature.h"
#include "platform/klibc.h"
#include "ruleset/classification_info.h"
#include "ruleset/rule_convertor.h"
#include "ruleset/rule_parser.h"
#include "ruleset/ruleset_tarball.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/program_utils.h"
#include "utils/rule_info.h"
#include "utils/signature_utils.h"
#include "utils/string_utils.h"

namespace KIVO::IPS {
namespace {

constexpr int kTableSize = 1024;

std::string settingsFile() { return Utils::resolvePath(Paths::kSignatureConf); }

// A string table of the system library holding one section of the settings
// file at a time; freed with the object.
class SectionTable {
 public:
  SectionTable() : hash_(KLIBCSzHashAlloc(kTableSize)) {}
  ~SectionTable() {
    if (hash_ != nullptr) {
      KLIBCSzHashFree(hash_);
    }
  }
  SectionTable(const SectionTable&) = delete;
  SectionTable& operator=(const SectionTable&) = delete;

  bool allocated() const { return hash_ != nullptr; }

  // Empties the table, then reads the section `name` of the settings file
  // into it when that file exists. False when the file cannot be read.
  bool load(const std::string& path, const std::string& name) {
    KLIBCHashRemoveAll(hash_);
    if (KLIBCFileExist(path.c_str()) != 1) {
      return true;
    }
    return KLIBCFileGetSection(path.c_str(), name.c_str(), &hash_) >= 0;
  }

  // The key's value, or null when the section lacks it.
  const char* value(const char* key) const { return KLIBCSzHashGetValue(hash_, key); }

 private:
  PKLIBSZHASH hash_;
};

bool beginsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// ---- Tarball checks --------------------------------------------------------

// The unpacked release holds what the engine folder needs besides its rule
// files. (Members were judged as they were unpacked: only regular files and
// folders exist below it.)
bool holdsClassificationList(const std::string& rulesFolder) {
  struct stat info;
  const std::string path = rulesFolder + "/classification.config";
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    KIVO_LOG_ERR("Extracted ruleset lacks %s", "classification.config");
    return false;
  }
  return true;
}

// Whether `path` is a regular file that names at least one reference key
// (a "config reference:" line): a list without one makes the engine refuse
// every rule with a reference option.
bool holdsReferenceKeys(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  std::ifstream in(path);
  static const char kKeyLine[] = "config reference:";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find_first_not_of(" \t");
    if (at != std::string::npos && line.compare(at, std::strlen(kKeyLine), kKeyLine) == 0) {
      return true;
    }
  }
  return false;
}

// Gives the engine its reference list: the ruleset's when it names keys;
// else the engine keeps its own when that names keys; else the list the
// package ships. A list with keys is never replaced by one without.
bool installReferenceList(const std::string& rulesetDir) {
  const std::string fromRelease = rulesetDir + "/reference.config";
  const std::string target = Utils::resolvePath(Paths::kReferenceConfig);
  const std::string shipped = Utils::resolvePath(Paths::kShippedReferenceConfig);
  std::string source;
  if (holdsReferenceKeys(fromRelease)) {
    source = fromRelease;
  } else if (holdsReferenceKeys(target)) {
    KIVO_LOG_WARN("Ruleset has no reference.config, the engine keeps [%s]", target.c_str());
    return true;
  } else if (holdsReferenceKeys(shipped)) {
    KIVO_LOG_WARN("Ruleset has no reference.config, the engine gets the shipped [%s]", shipped.c_str());
    source = shipped;
  }
  if (!source.empty()) {
    // Copied beside the target and renamed over it: the engine never reads
    // half a list.
    const std::string temporary = target + ".new";
    if (Utils::runSystemProgram(Paths::kCp, {source, temporary}) != 0 ||
        std::rename(temporary.c_str(), target.c_str()) != 0) {
      ::unlink(temporary.c_str());
      KIVO_LOG_ERR("Failed to move reference file");
      return false;
    }
    return true;
  }
  struct stat info;
  KIVO_LOG_ERR("No reference list names a key (ruleset, [%s], [%s]): rules with references will be refused",
               target.c_str(), shipped.c_str());
  if (::lstat(target.c_str(), &info) != 0 && Utils::runSystemProgram(Paths::kTouch, {target}) != 0) {
    KIVO_LOG_ERR("Failed to move reference file");
    return false;
  }
  return true;
}

// Renames the withdrawn-rule lists so that the conversion skips them.
void setAsideWithdrawnRules(const std::string& rulesetDir) {
  const struct {
    const char* name;
    const char* warning;
  } lists[] = {
      {"deleted.rules", "Failed to rename etpro deleted file"},
      {"emerging-deleted.rules", "Failed to rename etopen deleted file"},
  };
  for (const auto& list : lists) {
    const std::string from = rulesetDir + "/" + list.name;
    const std::string to = from + ".bak";
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      KIVO_LOG_WARN("%s", list.warning);
    }
  }
}

// Moves the extracted ruleset folder over the live one; on failure the live
// one is put back. The previous folder ends inside the staging folder, which
// is removed afterwards.
bool swapRulesetFolder(const std::string& extracted, const std::string& staging) {
  const std::string live = Utils::resolvePath(Paths::kRulesetDir);
  const std::string previous = staging + "/previous";
  struct stat info;
  const bool hadLive = ::lstat(live.c_str(), &info) == 0;
  if (hadLive && std::rename(live.c_str(), previous.c_str()) != 0) {
    KIVO_LOG_ERR("Failed to remove conf rules");
    return false;
  }
  if (std::rename(extracted.c_str(), live.c_str()) == 0) {
    return true;
  }
  KIVO_LOG_ERR("Failed to move extracted ruleset to [%s]: %s", live.c_str(), std::strerror(errno));
  if (hadLive && std::rename(previous.c_str(), live.c_str()) != 0) {
    KIVO_LOG_ERR("Failed to restore ruleset folder [%s]", live.c_str());
  }
  return false;
}

// ---- Settings ----------------------------------------------------------------

// The action a "default_action" value asks for, or RULES_ACTION_NONE when
// the rule file is to stay as it is (a drop without prevention, or a value
// that names no action).
RULES_ACTION defaultActionOf(const std::string& value, bool prevention) {
  if (beginsWith(value, "drop")) {
    return prevention ? RULES_ACTION_DROP : RULES_ACTION_NONE;
  }
  if (beginsWith(value, "pass")) {
    return RULES_ACTION_PASS;
  }
  if (beginsWith(value, "reject")) {
    return RULES_ACTION_REJECT;
  }
  if (beginsWith(value, "alert")) {
    return RULES_ACTION_ALERT;
  }
  return RULES_ACTION_NONE;
}

// Appends one record per sid of a comma-separated list. The records carry
// no revision, so the rewrite keeps each line's own.
void appendSidList(const char* list, int state, RULES_ACTION action, std::list<_rule_info>& records) {
  if (list == nullptr) {
    return;
  }
  for (const std::string& sid : Utils::toContainer<std::set<std::string>>(list, ',')) {
    if (sid.empty()) {
      continue;  // matches no rule
    }
    _rule_info record;
    record.state = state;
    record.action = action;
    record.sid = sid;
    records.push_back(std::move(record));
  }
}

// The section's sid lists as rewrite records, in an order in which a later
// list wins for the same sid.
std::list<_rule_info> sidListRecords(const SectionTable& section) {
  std::list<_rule_info> records;
  appendSidList(section.value("enablesid"), RULE_STATE_ACTIVE, RULES_ACTION_UNCHANGE, records);
  appendSidList(section.value("disablesid"), RULE_STATE_COMMENTED, RULES_ACTION_UNCHANGE, records);
  appendSidList(section.value("alertsid"), RULE_STATE_KEEP, RULES_ACTION_ALERT, records);
  appendSidList(section.value("dropsid"), RULE_STATE_KEEP, RULES_ACTION_DROP, records);
  return records;
}

// Applies a section's "default_action" to the rule file `name` and to the
// classtype's rows of the signature table. False when the file cannot be
// rewritten.
bool applyDefaultAction(const std::string& name, const std::string& value, bool prevention,
                        Signature::DBSignature& table) {
  const RULES_ACTION action = defaultActionOf(value, prevention);
  if (action == RULES_ACTION_NONE) {
    table.updateSignatureDefaultActionByClass(name, Utils::SignatureUtils::getRuleAction(RULES_ACTION_ALERT));
    return true;
  }
  Utils::RuleParser parser;
  if (!parser.setRulesAction(name, action)) {
    KIVO_LOG_ERR("Failed to set Rules");
    return false;
  }
  table.updateSignatureDefaultActionByClass(name, Utils::SignatureUtils::getRuleAction(action));
  return true;
}

}  // namespace

bool SignatureConfig::get(std::map<std::string, _signature_info>& classes) {
  classes.clear();
  SectionTable section;
  if (!section.allocated()) {
    KIVO_LOG_ERR("Failed to allocate memory");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  Signature::DBPolicy policies;
  if (!policies.connect()) {
    KIVO_LOG_ERR("Failed to connect database");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  const std::vector<Signature::ClassPolicy> classPolicies = policies.listClassPolicy();

  std::vector<ClassificationInfo> classifications;
  RuleConvertor convertor;
  if (!convertor.readClassificationFileAndGetInfo(classifications)) {
    KIVO_LOG_ERR("Faild to read classification file and get the information");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }

  const std::string settings = settingsFile();
  for (const ClassificationInfo& info : classifications) {
    if (!section.load(settings, info.name)) {
      KIVO_LOG_ERR("Failed to get section [%s] in [%s]", info.name.c_str(), settings.c_str());
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      classes.clear();
      return false;
    }
    bool enabled = true;
    if (const char* value = section.value("enabled")) {
      enabled = !beginsWith(value, "no");
    }
    for (const Signature::ClassPolicy& policy : classPolicies) {
      if (policy.class_name != info.name) {
        continue;
      }
      if (policy.action == "enabled") {
        enabled = true;
      } else if (policy.action == "disabled") {
        enabled = false;
      }
      break;
    }
    classes.emplace(info.name, _signature_info{enabled});
  }
  return true;
}

bool SignatureConfig::resetRules() {
  Utils::UnpackedRuleset release;
  return resetRules(release);
}

bool SignatureConfig::resetRules(Utils::UnpackedRuleset& release) {
  if (!extractTarball(release)) {
    KIVO_LOG_ERR("Failed to extract tarball");
    return false;
  }
  if (!copySignatureConf()) {
    KIVO_LOG_ERR("Failed to copy signature.conf");
    return false;
  }
  if (!constructSignatures()) {
    KIVO_LOG_ERR("Failed to construct signatures");
    return false;
  }
  return true;
}

bool SignatureConfig::extractTarball() {
  Utils::UnpackedRuleset release;
  return extractTarball(release);
}

bool SignatureConfig::extractTarball(Utils::UnpackedRuleset& release) {
  const std::string tarball = Utils::resolvePath(Paths::kOldRulesTarball);
  const std::string engineDir = Utils::resolvePath(Paths::kRulesTopDir);
  if (!release.unpacked()) {
    KIVO_LOG_INFO("Going to extract file [%s] to [%s]", tarball.c_str(), engineDir.c_str());
    if (!release.unpack(tarball)) {
      KIVO_LOG_ERR("Failed to untar");
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
  }
  const std::string extracted = release.rulesFolder();
  if (!holdsClassificationList(extracted)) {
    KIVO_LOG_ERR("Failed to untar");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  setAsideWithdrawnRules(extracted);
  if (!swapRulesetFolder(extracted, release.staging())) {
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }

  const std::string rulesetDir = Utils::resolvePath(Paths::kRulesetDir);
  if (Utils::runSystemProgram(Paths::kCp, {rulesetDir + "/classification.config",
                                           Utils::resolvePath(Paths::kClassificationConfig)}) != 0) {
    KIVO_LOG_ERR("Failed to move classification file");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  if (!installReferenceList(rulesetDir)) {
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

bool SignatureConfig::copySignatureConf() {
  const std::string target = settingsFile();
  std::string temporary = target + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    KIVO_LOG_ERR("Failed to copy signature conf file");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  ::fchmod(fd, 0644);
  ::close(fd);
  // cp writes into the fresh file; only a complete copy is renamed over the
  // settings, so a failed copy leaves the user's settings whole.
  if (Utils::runSystemProgram(Paths::kCp, {Utils::resolvePath(Paths::kShippedSignatureConf), temporary}) != 0 ||
      std::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    KIVO_LOG_ERR("Failed to copy signature conf file");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

bool SignatureConfig::constructSignatures() {
  RuleConvertor convertor;
  std::vector<ClassificationInfo> classifications;
  const char* failure = nullptr;
  if (!convertor.removeAllSignatureFile()) {
    failure = "Failed to remove signature folder";
  } else if (!convertor.createSignatureDir()) {
    failure = "Failed to create signature folder";
  } else if (!convertor.readClassificationFileAndGetInfo(classifications)) {
    failure = "Failed to read classification file";
  } else if (!convertor.touchSignatureFile(classifications)) {
    failure = "Failed to create signature file";
  } else if (!convertor.convertRulesetToSignature()) {
    failure = "Failed to convert ruleset to classtype";
  }
  if (failure == nullptr) {
    return true;
  }
  KIVO_LOG_ERR("%s", failure);
  setError(convertor.isError() ? convertor.getError() : Utils::WEBAPI_ERR_IPS_GENERAL);
  return false;
}

bool SignatureConfig::patchRules(bool prevention) {
  Signature::DBSignature table;
  if (!table.connect()) {
    KIVO_LOG_ERR("Failed to connect database");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return patchRulesOver(prevention, table);
}

bool SignatureConfig::patchRules(bool prevention, const DBBase& connection) {
  if (!connection.isConnected()) {
    KIVO_LOG_ERR("Failed to connect database");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  Signature::DBSignature table;
  table.shareConnection(connection);
  return patchRulesOver(prevention, table);
}

bool SignatureConfig::patchRulesOver(bool prevention, Signature::DBSignature& table) {
  const std::set<std::string> names = Utils::SignatureUtils::listSignatureNames();
  SectionTable section;
  if (!section.allocated()) {
    KIVO_LOG_ERR("Failed to alloc memory");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }

  const std::string settings = settingsFile();
  for (const std::string& name : names) {
    if (!section.load(settings, name)) {
      KIVO_LOG_ERR("Failed to get section [%s] in [%s]", name.c_str(), settings.c_str());
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
    const std::list<_rule_info> records = sidListRecords(section);
    if (const char* value = section.value("default_action")) {
      if (!applyDefaultAction(name, value, prevention, table)) {
        setError(Utils::WEBAPI_ERR_IPS_GENERAL);
        return false;
      }
    }
    if (records.empty()) {
      continue;
    }
    Utils::RuleParser parser;
    if (!parser.setRule(name, records)) {
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
  }
  return true;
}

bool SignatureConfig::isRuleNameValid(const std::string& name) {
  return Utils::SignatureUtils::listSignatureNames().count(name) != 0;
}

}  // namespace KIVO::IPS
