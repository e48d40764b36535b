// Runs the system's main road on the ruleset found in the package's ruleset
// folder under $KIVOZEB_ROOT (scripts/demo.sh prepares that root): the rule
// files become rule records, the records of one classtype become its rule
// file, and policies are carried into it by rewriting rules.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <string>

#include "platform/klibc.h"
#include "utils/paths.h"
#include "utils/rule_parser.h"
#include "utils/signature_utils.h"

namespace {

using KIVO::IPS::_rule_info;
using KIVO::IPS::Utils::resolvePath;
using KIVO::IPS::Utils::RuleParser;
using KIVO::IPS::Utils::SignatureUtils;

std::set<std::string> rulesetFiles() {
  std::set<std::string> names;
  PKLIBSZLIST list = KLIBCSzListAlloc(1024);
  const std::string folder = resolvePath(KIVO::IPS::Paths::kRulesetDir);
  if (list != nullptr && KLIBCFileEnumDir(folder.c_str(), ".rules", &list, 132) >= 0) {
    for (int i = 0; i < list->nItem; ++i) {
      names.insert(KLIBCSzListGet(list, i));
    }
  }
  KLIBCSzListFree(list);
  return names;
}

std::map<std::string, std::string> linesBySid(const std::string& name) {
  std::map<std::string, std::string> lines;
  std::ifstream in(resolvePath(KIVO::IPS::Paths::kSignatureDir) + "/" + name);
  std::list<_rule_info> rules;
  RuleParser parser;
  parser.parseSignature(name, rules);
  for (const _rule_info& rule : rules) {
    lines[rule.sid] = parser.getModifiedRawRule(rule);
  }
  return lines;
}

void showChanges(const std::map<std::string, std::string>& before,
                 const std::map<std::string, std::string>& after) {
  for (const auto& [sid, line] : after) {
    const auto old = before.find(sid);
    if (old == before.end()) {
      std::printf("  + %s\n", line.c_str());
    } else if (old->second != line) {
      std::printf("  - %s\n  + %s\n", old->second.c_str(), line.c_str());
    }
  }
}

int fail(const char* what) {
  std::fprintf(stderr, "demo: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  RuleParser parser;
  std::list<_rule_info> rules;
  for (const std::string& file : rulesetFiles()) {
    if (!parser.parse(file, rules)) {
      return fail(("cannot read " + file).c_str());
    }
  }
  if (rules.empty()) {
    return fail("the ruleset folder holds no rules");
  }

  std::map<std::string, std::list<_rule_info>> byClass;
  std::map<std::string, int> byAction;
  for (const _rule_info& rule : rules) {
    byClass[rule.classtype].push_back(rule);
    ++byAction[SignatureUtils::getRuleAction(rule.action)];
  }
  std::printf("%zu rules read into records\n\nper classtype:\n", rules.size());
  for (const auto& [classtype, list] : byClass) {
    std::printf("  %-28s %zu\n", classtype.c_str(), list.size());
  }
  std::printf("\nper action:\n");
  for (const auto& [action, count] : byAction) {
    std::printf("  %-28s %d\n", action.c_str(), count);
  }

  // The largest classtype becomes a rule file of its own.
  auto largest = byClass.begin();
  for (auto it = byClass.begin(); it != byClass.end(); ++it) {
    if (it->second.size() > largest->second.size()) {
      largest = it;
    }
  }
  const std::string classtype = largest->first;
  const std::list<_rule_info>& members = largest->second;
  if (members.size() < 4) {
    return fail("the largest classtype has fewer than four rules");
  }
  if (!parser.addRule(classtype, members) || !parser.addRule(classtype + "_modified", std::list<_rule_info>())) {
    return fail("cannot write the classtype's rule file");
  }
  std::printf("\nrule file \"%s\": %zu rules\n", classtype.c_str(), members.size());

  auto it = members.begin();
  const _rule_info& toDisable = *it++;
  const _rule_info& toDrop1 = *it++;
  const _rule_info& toDrop2 = *it++;
  const _rule_info& toCopy = *it;

  const auto before = linesBySid(classtype);
  std::printf("\ndisable %s, drop %s and %s, replace %s by a generated copy:\n", toDisable.sid.c_str(),
              toDrop1.sid.c_str(), toDrop2.sid.c_str(), toCopy.sid.c_str());
  if (!parser.disableRule(classtype, std::set<int>{std::stoi(toDisable.sid), std::stoi(toCopy.sid)}) ||
      !parser.updateRuleAction(classtype, std::set<int>{std::stoi(toDrop1.sid), std::stoi(toDrop2.sid)},
                               "drop")) {
    return fail("cannot rewrite the classtype's rule file");
  }
  showChanges(before, linesBySid(classtype));

  // A generated copy: a new sid, the action "drop", one source excluded.
  _rule_info copy = toCopy;
  SignatureUtils::setRuleAction("drop", copy);
  copy.sid = "4000000";
  copy.rev = 1;
  copy.exclude_ip_src.insert("192.168.1.20");
  copy.ip_src = "[" + copy.ip_src + ",![192.168.1.20]]";
  if (!parser.addRule(classtype + "_modified", copy)) {
    return fail("cannot append the generated copy");
  }
  std::printf("\n\"%s_modified\":\n", classtype.c_str());
  showChanges({}, linesBySid(classtype + "_modified"));
  return 0;
}
