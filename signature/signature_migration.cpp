#include <cctype>
#include <climits>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/klibc.h"
#include "signature/signature_manager.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace KIVO::IPS::Signature {

namespace {

// The predecessor shipped these classtypes switched off; its "no" for them
// is a default, not a choice of the user, so it is not carried over.
const char* const kDefaultOffClasses[] = {"policy-violation", "misc-activity", "others"};

bool isDefaultOffClass(const std::string& classtype) {
  for (const char* name : kDefaultOffClasses) {
    if (classtype == name) {
      return true;
    }
  }
  return false;
}

// The action a sid-list key gives its sids; "" for a key that is not a sid
// list.
std::string sidListAction(const std::string& classtype, const std::string& key) {
  if (key == "dropsid") {
    return "drop";
  }
  if (key == "alertsid") {
    return "alert";
  }
  if (key == "disablesid") {
    return "disabled";
  }
  if (key == "enablesid") {
    return classtype == "trojan-activity" ? "drop" : "alert";
  }
  return "";
}

// A sid item: decimal digits, blanks around them allowed, a positive int.
bool parseSid(const std::string& item, int& sid) {
  size_t begin = 0;
  size_t end = item.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(item[begin])) != 0) {
    ++begin;
  }
  while (end > begin && std::isspace(static_cast<unsigned char>(item[end - 1])) != 0) {
    --end;
  }
  if (begin == end) {
    return false;
  }
  long long value = 0;
  for (size_t i = begin; i < end; ++i) {
    if (std::isdigit(static_cast<unsigned char>(item[i])) == 0) {
      return false;
    }
    value = value * 10 + (item[i] - '0');
    if (value > INT_MAX) {
      return false;
    }
  }
  sid = static_cast<int>(value);
  return sid > 0;
}

// The sids of a comma-separated list, read item by item (a trailing comma
// ends the list; an empty item between two commas is not a sid). Throws
// IPSParamException "Invalid signature id" for an item that is not a sid.
std::set<int> parseSidList(const std::string& value) {
  std::set<int> sids;
  std::istringstream items(value);
  for (std::string item; std::getline(items, item, ',');) {
    int sid = 0;
    if (!parseSid(item, sid)) {
      KIVO_LOG_ERR("Invalid sid [%s] in [%s]", item.c_str(), value.c_str());
      throw IPSParamException("Invalid signature id");
    }
    sids.insert(sid);
  }
  return sids;
}

}  // namespace

bool SignatureManager::updateRulesFromIPS() {
  const std::string path = Utils::resolvePath(Paths::kPredecessorSignatureConf);
  if (KLIBCFileExist(path.c_str()) == 0) {
    KIVO_LOG_ERR("%s does not exist. skip migrate signature.conf", path.c_str());
    return true;
  }
  // An unreadable file is not a refused entry: nothing can be migrated, and
  // the caller learns it by the reader's exception.
  const std::map<std::string, std::map<std::string, std::string>> sections = Utils::FileUtils::ReadSectionAsMaps(path);

  int failed = 0;
  for (const auto& [classtype, entries] : sections) {
    for (const auto& [key, value] : entries) {
      try {
        if (key == "enabled") {
          migClassPolicy(classtype, value);
        } else {
          migSigPolicies(classtype, key, value);
        }
      } catch (const IPSSystemException& e) {
        KIVO_LOG_ERR("Get signature.conf migration exception: %s", e.what());
        ++failed;
      }
    }
  }
  signatureDb.updateSignatureCount();
  if (failed > 0) {
    KIVO_LOG_ERR("%d entries of %s were not migrated", failed, path.c_str());
    return false;
  }
  return true;
}

void SignatureManager::migClassPolicy(const std::string& classtype, const std::string& value) {
  try {
    if (isDefaultOffClass(classtype) && value == "no") {
      KIVO_LOG_INFO("skip migrating default class policy: [%s] enabled = %s", classtype.c_str(), value.c_str());
      return;
    }
    if (value != "yes" && value != "no") {
      if (!value.empty()) {
        KIVO_LOG_INFO("skip migrate invalid class policy: [%s] enabled = %s", classtype.c_str(), value.c_str());
      }
      return;
    }
    KIVO_LOG_INFO("migrate class policy: [%s] enabled = %s", classtype.c_str(), value.c_str());
    ClassPolicy policy;
    policy.class_name = classtype;
    policy.action = value == "yes" ? "enabled" : "disabled";
    setClassPolicy(policy);
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Get exception while migrating class policy: %s", e.what());
    throw IPSSystemException("Failed to migrate class policy from IPS");
  }
}

void SignatureManager::migSigPolicies(const std::string& classtype, const std::string& key,
                                      const std::string& value) {
  try {
    if (key == "default_action") {
      KIVO_LOG_INFO("skip migrating default signature policy: [%s] %s = %s", classtype.c_str(), key.c_str(),
                    value.c_str());
      return;
    }
    if (value.empty()) {
      return;
    }
    const std::string action = sidListAction(classtype, key);
    if (action.empty()) {
      KIVO_LOG_ERR("Unknown key [%s] in section [%s]", key.c_str(), classtype.c_str());
      throw IPSParamException("Unknown key");
    }
    KIVO_LOG_INFO("MIGRATE signature policy: [%s] %s = %s", classtype.c_str(), key.c_str(), value.c_str());

    // The whole entry is checked before anything changes: every item a sid,
    // the classtype known.
    std::set<int> sids = parseSidList(value);
    signatureDb.getSignatureClassId(classtype);

    std::map<int, _rule_info> rules;
    try {
      rules = getRawRule(sids);
    } catch (const IPSDataBaseNotFoundException& e) {
      KIVO_LOG_ERR("Get exception while getting sid set: %s. sid %s doesn't exist, skip.", e.what(), value.c_str());
      return;
    }
    for (auto sid = sids.begin(); sid != sids.end();) {
      const auto rule = rules.find(*sid);
      if (rule == rules.end()) {
        KIVO_LOG_INFO("sid %d doesn't exist, skip.", *sid);
        sid = sids.erase(sid);
        continue;
      }
      // A section's sid lists only ever acted on its own classtype's rules.
      if (rule->second.classtype != classtype) {
        KIVO_LOG_WARN("sid %d is in class %s, not %s, skip.", *sid, rule->second.classtype.c_str(),
                      classtype.c_str());
        sid = sids.erase(sid);
        continue;
      }
      ++sid;
    }
    if (!sids.empty()) {
      setSignatureAction(classtype, sids, action);
    }
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Get exception while migrating signature policies: %s", e.what());
    throw IPSSystemException("Failed to migrate signature policy from IPS");
  }
}

}  // namespace KIVO::IPS::Signature
