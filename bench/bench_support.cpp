/*
 * Locates the ruleset on disk, fills the policy tables with a repeatable spread of policies, picks
 * the classtype with the most rules, and reads memory peaks from the kernel. The policy writer
 * takes its rules from the signature folder through the class list in the database, so both must
 * be filled before it runs. Missing data and failed connections are thrown as std::runtime_error,
 * which lets a benchmark turn them into a skip.
 */
#include "bench/bench_support.h"

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <set>
#include <stdexcept>
#include <vector>

#include "db/db_policy.h"
#include "db/db_signature.h"
#include "ruleset/rule_parser.h"
#include "utils/paths.h"

namespace kivozeb::bench {

namespace fs = std::filesystem;
using namespace KIVO::IPS;

namespace {

std::string rulesetPath(const std::string& relative) {
  const std::string data = test::sharedDataDir();
  const std::string path = data + "/et-open-2025/" + relative;
  // An empty data folder is tested by itself, since the joined path would then start at the
  // filesystem root.
  if (data.empty() || !fs::exists(path)) {
    throw std::runtime_error("ruleset data et-open-2025 is absent");
  }
  return path;
}

// Every rule line of the signature folder, classtype by classtype in the
// order the database lists them.
std::vector<_rule_info> everyRule() {
  Signature::DBSignature signatures;
  if (!signatures.connect()) {
    throw std::runtime_error("cannot connect to the package database");
  }
  Utils::RuleParser parser;
  std::vector<_rule_info> rules;
  for (const std::string& classtype : signatures.listSignatureClass()) {
    std::list<_rule_info> classRules;
    parser.parseSignature(classtype, classRules);
    // Moves the rules out of the per-class list, which is dropped at the end of the pass, so their
    // strings need not be copied.
    rules.insert(rules.end(), std::make_move_iterator(classRules.begin()), std::make_move_iterator(classRules.end()));
  }
  return rules;
}

}  // namespace

std::string rulesetFolder() { return rulesetPath("rules"); }

std::string rulesetTarball() { return rulesetPath("emerging.rules.tar.gz"); }

void useMachinePrograms(const test::ScratchRoot& root) {
  for (const char* program :
       {Paths::kMv, Paths::kCp, Paths::kRm, Paths::kTar, Paths::kTouch, Paths::kMkdir, Paths::kWget}) {
    root.linkMachineProgram(program);
  }
}

size_t storePolicies() {
  const std::vector<_rule_info> rules = everyRule();
  const size_t wanted = kSignaturePolicies + kFilterPolicies / 2;
  if (rules.size() < wanted) {
    throw std::runtime_error("the ruleset has too few rules for the policies");
  }
  // Integer division keeps the highest index used, (wanted - 1) * step, inside the list. With
  // 44,000 rules and 1,100 wanted, step is 40 and the last index is 43,960.
  const size_t step = rules.size() / wanted;

  Signature::DBPolicy policies;
  if (!policies.connect()) {
    throw std::runtime_error("cannot connect to the package database");
  }
  const std::vector<std::string> actions{"drop", "alert", "disabled"};
  std::set<int> sids;
  for (int i = 0; i < kSignaturePolicies; ++i) {
    const _rule_info& rule = rules[i * step];
    Signature::SignaturePolicy policy;
    policy.sid = std::stoi(rule.sid);
    policy.class_name = rule.classtype;
    policy.name = rule.msg;
    policy.action = actions[i % actions.size()];
    policies.addSignaturePolicy(policy);
    sids.insert(policy.sid);
  }
  // Even i: a sid with a signature policy; odd i: one past them.
  for (int i = 0; i < kFilterPolicies / 2; ++i) {
    // With step 40, i = 2 reads rule 80, which signature policy 2 already uses, while i = 3 reads
    // rule 40,120, beyond the last signature policy at 39,960.
    const size_t index = i % 2 == 0 ? static_cast<size_t>(i) * step : (kSignaturePolicies + i) * step;
    const _rule_info& rule = rules[index];
    const std::string host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    for (int j = 0; j < 2; ++j) {
      Signature::FilterPolicy filter;
      filter.sid = std::stoi(rule.sid);
      filter.class_name = rule.classtype;
      filter.name = rule.msg;
      filter.action = actions[(i + j) % actions.size()];
      // The remainder selects the form: 0 sets both addresses, 1 the source alone, 2 the
      // destination alone. For i = 1 the pair is source alone, then destination alone.
      if ((i + j) % 3 != 2) {
        filter.ip_src = host;
      }
      if ((i + j) % 3 != 1) {
        filter.ip_dst = "192.168." + std::to_string(j) + "." + std::to_string(i % 250 + 1);
      }
      policies.addFilterPolicy(filter);
    }
    sids.insert(std::stoi(rule.sid));
  }
  // The set counts a sid shared by signature and filter policies once.
  return sids.size();
}

void forgetPeakMemory() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  // Writing 5 resets the resident peak to the current resident size; the stream's destructor
  // flushes it.
  clearRefs << "5";
}

double peakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      // The kernel gives this value in kB; stod skips the leading blanks and stops at the unit.
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0.0;
}

double childrenPeakMiB() {
  rusage usage{};
  // Gives the largest single child, not a sum, and forgetPeakMemory() does not reset it.
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string largestClasstype(const std::vector<ClassificationInfo>& classes, std::vector<int>& sids) {
  Utils::RuleParser parser;
  std::string classtype;
  size_t largest = 0;
  for (const ClassificationInfo& info : classes) {
    std::list<_rule_info> rules;
    if (!parser.parseSignature(info.name, rules)) {
      throw std::runtime_error("cannot read the rule file of " + info.name);
    }
    // On a tie the earlier class stays. If no class has rules, the result is empty and `sids` is
    // left untouched.
    if (rules.size() <= largest) {
      continue;
    }
    largest = rules.size();
    classtype = info.name;
    sids.clear();
    for (const _rule_info& rule : rules) {
      sids.push_back(std::stoi(rule.sid));
    }
  }
  return classtype;
}

}  // namespace kivozeb::bench
