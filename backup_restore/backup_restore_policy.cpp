/*
 * Moves the class, signature and filter policies between the policy database and three sectioned
 * members of the work folder. Backup() lists the stored policies and writes the members;
 * Validate() reads and checks them into a plan. A restore uses that plan when takePlan() hands one
 * back and reads the folder again when it does not, then leaves out what the ruleset no longer has
 * and replaces the stored policies. RestoreInSession() writes on the caller's connection and does
 * not touch the rule files, while Restore() opens its own connection, commits, and then patches
 * the default rules and the policy copies, in that order.
 */
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "backup_restore/backup_archive.h"
#include "backup_restore/backup_restore_task.h"
#include "config/settings_config.h"
#include "db/db_policy.h"
#include "db/transaction.h"
#include "platform/klibc.h"
#include "ruleset/classification_info.h"
#include "signature/signature_config.h"
#include "signature/signature_manager.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/policy_input.h"
#include "utils/time_utils.h"

namespace KIVO::IPS::Backup {

using Signature::ClassPolicy;
using Signature::DBPolicy;
using Signature::FilterPolicy;
using Signature::SignatureManager;
using Signature::SignaturePolicy;
using Utils::FileUtils;

namespace {

constexpr char kClassMember[] = "classPolicy.conf";
constexpr char kSignatureMember[] = "signaturePolicy.conf";
constexpr char kFilterMember[] = "filterPolicy.conf";
constexpr char kSensorMember[] = "sensor.conf";
constexpr int kValueSize = 1024;

// The policies of an archive, as read and checked.
struct ArchivedPolicies {
  // The lists keep the order in which the sections were read. That order matters for repeated
  // policies, since resolvePolicies() keeps the first: sorted as text, section "10" comes before
  // section "2".
  std::vector<ClassPolicy> classes;
  std::vector<SignaturePolicy> signatures;
  std::vector<FilterPolicy> filters;
};

// What each policy member's sections may hold; the values are judged by
// the readers below.
const std::vector<MemberKey> kClassKeys = {{"action", {}}, {"class_name", {}}, {"comment", {}}};
const std::vector<MemberKey> kSignatureKeys = {{"action", {}}, {"comment", {}}, {"sid", {}}};
const std::vector<MemberKey> kFilterKeys = {
    {"action", {}}, {"comment", {}}, {"ip_dst", {}}, {"ip_src", {}}, {"sid", {}}};

// The text of `key` in the section, "" when it is absent; `line` is set to
// the value's line, or the header's when the key is absent.
std::string valueOf(const MemberSection& section, const char* key, int& line) {
  const auto found = section.values.find(key);
  line = found != section.values.end() ? found->second.line : section.line;
  // An absent key and an empty value look the same to the callers. sidOf() refuses both; the other
  // readers leave the decision to their own check of "".
  return found != section.values.end() ? found->second.text : "";
}

std::string where(const char* member, const std::string& section, int line) {
  return std::string(member) + " section [" + section + "]" + onLine(line);
}

// A ruleset sid: decimal digits only, 1 to 3999999.
int sidOf(const MemberSection& section, const char* member, const std::string& name) {
  int line = 0;
  const std::string text = valueOf(section, "sid", line);
  // The limit of seven digits keeps std::stoi() from overflowing, as the largest text let through
  // is "9999999". Leading zeros count towards the limit: "0000012" is read as 12, while "00000012"
  // is refused.
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) {
    refuse("Invalid sid [" + text + "] in " + where(member, name, line));
  }
  // Seven digits still allow numbers that are no ruleset sid, such as "0000000", so the number
  // itself is judged too.
  if (!PolicyInput::isRawSid(std::stoi(text))) {
    refuse("Invalid sid [" + text + "] in " + where(member, name, line));
  }
  return std::stoi(text);
}

// The check is passed in because class policies are judged by isClassAction() and the policies
// bound to a sid by isPolicyAction(). A missing action reaches the check as "".
std::string actionOf(const MemberSection& section, const char* member, const std::string& name,
                     bool (*allowed)(const std::string&)) {
  int line = 0;
  const std::string action = valueOf(section, "action", line);
  if (!allowed(action)) {
    refuse("Invalid action [" + action + "] in " + where(member, name, line));
  }
  return action;
}

// Unlike the readers of the sid, action and address, the refusal gives just the place and does not
// repeat the text of the comment.
std::string commentOf(const MemberSection& section, const char* member, const std::string& name) {
  int line = 0;
  const std::string comment = valueOf(section, "comment", line);
  if (!PolicyInput::isPolicyComment(comment)) {
    refuse("Invalid comment in " + where(member, name, line));
  }
  return comment;
}

// `key` is "ip_src" or "ip_dst"; both follow the same rule, and a missing one is judged as "".
std::string addressOf(const MemberSection& section, const char* key, const char* member, const std::string& name) {
  int line = 0;
  const std::string address = valueOf(section, key, line);
  if (!PolicyInput::isPolicyAddress(address)) {
    refuse("Invalid address [" + address + "] in " + where(member, name, line));
  }
  return address;
}

// The policy members must be present, unlike the settings members of the other tasks. Taken as an
// empty list, a missing member would make writePolicies() delete the stored policies of that kind
// and put nothing in their place.
MemberSections requiredSections(const std::string& dir, const char* member, const std::vector<MemberKey>& keys) {
  if (!hasMember(dir, member)) {
    refuse(std::string("Backup file lacks ") + member);
  }
  return readMemberSectionsStrictly(dir, member, keys);
}

// Reads the three members, every value checked; sections in the order of
// their names as text.
ArchivedPolicies readPolicies(const std::string& dir) {
  ArchivedPolicies policies;
  // The loop keeps the returned sections alive until it ends, so the references `name` and
  // `section` stay valid in its body.
  for (const auto& [name, section] : requiredSections(dir, kClassMember, kClassKeys)) {
    ClassPolicy policy;
    int line = 0;
    policy.class_name = valueOf(section, "class_name", line);
    // This judges the form of the name alone. Whether the ruleset has such a classtype is settled
    // in resolvePolicies(), where an unknown one is dropped instead of refusing the archive.
    if (!isValidClasstypeName(policy.class_name)) {
      refuse("Invalid class_name [" + policy.class_name + "] in " + where(kClassMember, name, line));
    }
    policy.action = actionOf(section, kClassMember, name, PolicyInput::isClassAction);
    policy.comment = commentOf(section, kClassMember, name);
    policies.classes.push_back(policy);
  }
  for (const auto& [name, section] : requiredSections(dir, kSignatureMember, kSignatureKeys)) {
    // The policy's `name` and `class_name` stay unset here, because the member does not carry
    // them; resolvePolicies() fills them in from the rule.
    SignaturePolicy policy;
    policy.sid = sidOf(section, kSignatureMember, name);
    policy.action = actionOf(section, kSignatureMember, name, PolicyInput::isPolicyAction);
    policy.comment = commentOf(section, kSignatureMember, name);
    policies.signatures.push_back(policy);
  }
  for (const auto& [name, section] : requiredSections(dir, kFilterMember, kFilterKeys)) {
    FilterPolicy policy;
    policy.sid = sidOf(section, kFilterMember, name);
    policy.action = actionOf(section, kFilterMember, name, PolicyInput::isPolicyAction);
    policy.ip_src = addressOf(section, "ip_src", kFilterMember, name);
    policy.ip_dst = addressOf(section, "ip_dst", kFilterMember, name);
    policy.comment = commentOf(section, kFilterMember, name);
    policies.filters.push_back(policy);
  }
  return policies;
}

// Keeps the policies whose classtype or signature the rebuilt ruleset
// still has (each completed with the rule's message and classtype) and the
// first of any repeated one; the others are logged and left out.
ArchivedPolicies resolvePolicies(const ArchivedPolicies& archived, SignatureManager& manager) {
  ArchivedPolicies kept;
  std::set<std::string> classes;
  for (const ClassPolicy& policy : archived.classes) {
    try {
      // Called for its exception and not for the count, which is dropped: a classtype it throws
      // for goes to the catch below and is left out.
      manager.getSignatureCount(policy.class_name);
      if (!classes.insert(policy.class_name).second) {
        // Caught a few lines below: a repeated policy is logged and skipped like a removed one,
        // and the loop goes on with the next.
        throw IPSParamException("Class policy already exists");
      }
      kept.classes.push_back(policy);
    } catch (const std::exception&) {
      KIVO_LOG_ERR("Failed to add policy: %s, it may have been removed.", policy.class_name.c_str());
    }
  }
  std::set<int> sids;
  // Taken by value, since the message and classtype of the rule are written into the copy while
  // `archived` stays as it was read.
  for (SignaturePolicy policy : archived.signatures) {
    try {
      const _rule_info rule = manager.getRawRule(policy.sid);
      if (!sids.insert(policy.sid).second) {
        throw IPSParamException("Signature policy already exists");
      }
      policy.name = rule.msg;
      policy.class_name = rule.classtype;
      kept.signatures.push_back(policy);
    } catch (const std::exception&) {
      KIVO_LOG_ERR("Failed to add signature: %d, it may have been removed.", policy.sid);
    }
  }
  // A filter is identified by its sid and both addresses. Two filters for sid 2001 with different
  // sources are both kept; with equal addresses the second is dropped, even if its action or
  // comment differs.
  std::set<std::tuple<int, std::string, std::string>> filters;
  for (FilterPolicy policy : archived.filters) {
    try {
      const _rule_info rule = manager.getRawRule(policy.sid);
      if (!filters.insert({policy.sid, policy.ip_src, policy.ip_dst}).second) {
        throw IPSParamException("Filter policy already exists");
      }
      policy.name = rule.msg;
      policy.class_name = rule.classtype;
      kept.filters.push_back(policy);
    } catch (const std::exception&) {
      KIVO_LOG_ERR("Failed to add filter: %d, it may have been removed.", policy.sid);
    }
  }
  return kept;
}

// Every stored policy replaced by `policies`, within the caller's
// transaction.
void writePolicies(DBPolicy& db, const ArchivedPolicies& policies) {
  // The old rows go before the new ones are added, so a policy found in both sets is written
  // afresh and does not meet its former row. A failure halfway leaves the tables partly emptied,
  // which is why the caller must hold a transaction.
  for (const ClassPolicy& policy : db.listClassPolicy()) {
    db.deleteClassPolicy(policy);
  }
  for (const SignaturePolicy& policy : db.listSignaturePolicy()) {
    db.deleteSignaturePolicy(policy);
  }
  for (const FilterPolicy& policy : db.listFilterPolicy()) {
    db.deleteFilterPolicy(policy);
  }
  for (const ClassPolicy& policy : policies.classes) {
    db.addClassPolicy(policy);
  }
  for (const SignaturePolicy& policy : policies.signatures) {
    db.addSignaturePolicy(policy);
  }
  for (const FilterPolicy& policy : policies.filters) {
    db.addFilterPolicy(policy);
  }
}

// Every stored policy replaced by `policies`, all or nothing.
void replacePolicies(DBPolicy& db, const ArchivedPolicies& policies) {
  Transaction transaction(db, "BEGIN;", "Failed to begin transaction");
  writePolicies(db, policies);
  // Reached after the last write; an exception from writePolicies() skips it, so a half-done
  // replacement is not committed.
  transaction.commit("Failed to commit transaction");
}

// The archive's "enable_prevention" as the settings reader reads it; the
// live setting when the archive has none.
bool archivedPrevention(const std::string& dir) {
  char buffer[kValueSize] = {0};
  // A result of 0 or less, as for a missing member, a missing key or an empty value, falls through
  // to the live setting.
  if (KLIBCFileGetKeyValue(memberPath(dir, kSensorMember).c_str(), "enable_prevention", buffer, kValueSize, 0) > 0) {
    return settingsBool(buffer);
  }
  Json::Value settings;
  SensorConfig config;
  // Settings that cannot be read count as prevention switched off.
  return config.get(settings) && settings["enable_prevention"].asBool();
}

// Turns the false that patchRules() returns on failure into an exception, so that callers cannot
// go on to the policy copies with default rules that were not patched.
void patchDefaultRules(bool prevention) {
  SignatureConfig config;
  if (!config.patchRules(prevention)) {
    throw IPSSystemException("Failed to patch kivo default rules");
  }
}

}  // namespace

void BackupRestorePolicy::Backup(const std::string& dir) {
  // Declared outside the try block so that the handler can close the connection as well.
  DBPolicy db;
  try {
    if (!db.connect()) {
      throw IPSSystemException("Failed to connect to database");
    }
    Json::Value classes(Json::arrayValue);
    for (const ClassPolicy& policy : db.listClassPolicy()) {
      Json::Value item(Json::objectValue);
      item["class_name"] = policy.class_name;
      item["action"] = policy.action;
      item["comment"] = policy.comment;
      classes.append(item);
    }
    Json::Value signatures(Json::arrayValue);
    for (const SignaturePolicy& policy : db.listSignaturePolicy()) {
      Json::Value item(Json::objectValue);
      // The rule's message and classtype are not saved. They belong to the ruleset and are looked
      // up again at a restore, when the rule may have changed.
      item["sid"] = policy.sid;
      item["action"] = policy.action;
      item["comment"] = policy.comment;
      signatures.append(item);
    }
    Json::Value filters(Json::arrayValue);
    for (const FilterPolicy& policy : db.listFilterPolicy()) {
      Json::Value item(Json::objectValue);
      item["sid"] = policy.sid;
      item["action"] = policy.action;
      item["ip_src"] = policy.ip_src;
      item["ip_dst"] = policy.ip_dst;
      item["comment"] = policy.comment;
      filters.append(item);
    }
    // Written even when a list is empty, because readPolicies() refuses an archive that lacks one
    // of the three members. The keys named here must also stand in kClassKeys, kSignatureKeys and
    // kFilterKeys, or the strict reader would not know them.
    FileUtils::WriteKeysAsSection(classes, {"action", "class_name", "comment"}, memberPath(dir, kClassMember));
    FileUtils::WriteKeysAsSection(signatures, {"action", "comment", "sid"}, memberPath(dir, kSignatureMember));
    FileUtils::WriteKeysAsSection(filters, {"action", "comment", "ip_dst", "ip_src", "sid"},
                                  memberPath(dir, kFilterMember));
    db.close();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    db.close();
    throw IPSSystemException("Failed to backup policy");
  }
}

// The policies Validate() read, every value checked.
struct BackupRestorePolicy::Plan {
  // The folder the policies were read from, kept so that a plan can be matched with the folder a
  // restore is given.
  std::string dir;
  ArchivedPolicies policies;
};

// The old plan is dropped first and the new one stored last. When readPolicies() refuses the
// archive, no plan is left, neither a partial one nor that of an earlier archive. Both versions
// are read alike, so the version is not used.
void BackupRestorePolicy::Validate(const std::string& dir, int /*version*/) {
  plan = nullptr;
  auto made = std::make_shared<Plan>();
  made->dir = dir;
  made->policies = readPolicies(dir);
  plan = std::move(made);
}

// An unknown version is logged and the method returns without an exception and without a change.
void BackupRestorePolicy::Restore(const std::string& dir, int version) {
  KIVO_LOG_DEBUG("Start %s restore", "policy");
  if (version != 1 && version != 2) {
    KIVO_LOG_ERR("%s restore do not support version %d", "policy", version);
    return;
  }
  Restore_V1(dir);
}

// Does the database part of a restore on the connection of `session`. It neither begins nor
// commits a transaction; that is up to the caller, who must also have the rule files patched after
// the commit.
void BackupRestorePolicy::RestoreInSession(const std::string& dir, int version, const DBBase& session) {
  KIVO_LOG_DEBUG("Start %s restore", "policy");
  if (version != 1 && version != 2) {
    KIVO_LOG_ERR("%s restore do not support version %d", "policy", version);
    return;
  }
  // Read outside the try block, so that a refusal reaches the caller with its own text, naming the
  // member and line. Failures inside the block are reported as "Failed to restore policy".
  const std::shared_ptr<const Plan> planned = takePlan(plan, dir);
  const ArchivedPolicies archived = planned != nullptr ? planned->policies : readPolicies(dir);
  try {
    SignatureManager manager;
    DBPolicy db;
    db.shareConnection(session);
    writePolicies(db, resolvePolicies(archived, manager));
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to restore policy");
  }
}

// Patches the rule files from live state alone: the live "enable_prevention" and the policies now
// stored. Nothing is taken from an archive, so it fits both after a commit and after a replacement
// that failed. Exceptions are passed on to the caller.
void BackupRestorePolicy::RepatchStoredPolicies() {
  Json::Value settings;
  SensorConfig config;
  patchDefaultRules(config.get(settings) && settings["enable_prevention"].asBool());
  SignatureManager manager;
  manager.patchPolicyRule();
}

void BackupRestorePolicy::Restore_V1(const std::string& dir) {
  const std::shared_ptr<const Plan> planned = takePlan(plan, dir);
  const ArchivedPolicies archived = planned != nullptr ? planned->policies : readPolicies(dir);
  // Read before the stored policies change. The archive's value comes first, so that the default
  // rules follow the setting that was saved together with these policies.
  const bool prevention = archivedPrevention(dir);
  try {
    DBPolicy db;
    SignatureManager manager;
    if (!db.connect()) {
      throw IPSSystemException("Failed to connect to policy database");
    }
    replacePolicies(db, resolvePolicies(archived, manager));
    db.close();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    // The policies in force were kept: give them their rule copies again.
    try {
      // A failure here is logged and goes no further, so the caller still gets the exception for
      // the restore itself.
      RepatchStoredPolicies();
    } catch (const std::exception& repatch) {
      KIVO_LOG_ERR("Failed to patch the stored policies: %s", repatch.what());
    }
    throw IPSSystemException("Failed to restore policy");
  }
  // The per-classtype settings first, then the copies of the policies,
  // as after every rebuild of the signature folder.
  patchDefaultRules(prevention);
  // The new policies are committed by now. An exception from here reports missing rule copies and
  // does not bring the old policies back.
  try {
    SignatureManager manager;
    manager.patchPolicyRule();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to restore policy");
  }
}

}  // namespace KIVO::IPS::Backup
