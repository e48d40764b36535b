#include "tests/support/signature_world.h"

#include <filesystem>
#include <list>
#include <sstream>
#include <stdexcept>

#include "db/db_signature.h"
#include "ruleset/rule_convertor.h"
#include "ruleset/rule_parser.h"
#include "tests/support/database.h"
#include "utils/paths.h"

namespace fs = std::filesystem;

namespace kivozeb::test {

std::string sampleRulesetDir() { return sourceDir() + "/demo/ruleset/rules"; }

void installRuleset(const ScratchRoot& root, const std::string& rulesetDir) {
  for (const auto& entry : fs::directory_iterator(rulesetDir)) {
    fs::copy_file(entry.path(), root.path(KIVO::IPS::Paths::kRulesetDir) + "/" + entry.path().filename().string(),
                  fs::copy_options::overwrite_existing);
  }
  fs::copy_file(rulesetDir + "/classification.config", root.path(KIVO::IPS::Paths::kClassificationConfig),
                fs::copy_options::overwrite_existing);
}

std::vector<KIVO::IPS::ClassificationInfo> convertInstalledRuleset() {
  std::vector<KIVO::IPS::ClassificationInfo> classes;
  KIVO::IPS::RuleConvertor convertor;
  if (!convertor.removeAllSignatureFile() || !convertor.createSignatureDir() ||
      !convertor.readClassificationFileAndGetInfo(classes) || !convertor.touchSignatureFile(classes) ||
      !convertor.convertRulesetToSignature()) {
    throw std::runtime_error("cannot convert the ruleset");
  }
  return classes;
}

SignatureWorld::SignatureWorld(const std::string& rulesetDir) {
  installRuleset(root_, rulesetDir);
  classes_ = convertInstalledRuleset();

  recreateDatabase();
  KIVO::IPS::Signature::DBSignature table;
  if (!table.connect()) {
    throw std::runtime_error("cannot connect to the package database");
  }
  KIVO::IPS::Utils::RuleParser parser;
  std::list<KIVO::IPS::_rule_info> rules;
  for (const KIVO::IPS::ClassificationInfo& info : classes_) {
    table.insertSignatureClass(info.name, info.description, info.priority);
    if (!parser.parseSignature(info.name, rules)) {
      throw std::runtime_error("cannot read the rule file of " + info.name);
    }
  }
  table.insertSignature(rules);
  table.updateSignatureCount();
  // The rule files and the database are built and in step, as the engine
  // start leaves them.
  root_.writeFile(KIVO::IPS::Paths::kBuildSignatureDatabaseMarker, "");
}

std::string SignatureWorld::signatureFile(const std::string& classtype, const std::string& suffix) const {
  return root_.readFile(std::string(KIVO::IPS::Paths::kSignatureDir) + "/" + classtype + suffix);
}

std::vector<std::string> SignatureWorld::signatureLines(const std::string& classtype,
                                                        const std::string& suffix) const {
  std::vector<std::string> lines;
  std::istringstream in(signatureFile(classtype, suffix));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::map<std::string, std::vector<int>> SignatureWorld::activeSids() const {
  std::map<std::string, std::vector<int>> sids;
  KIVO::IPS::Utils::RuleParser parser;
  for (const KIVO::IPS::ClassificationInfo& info : classes_) {
    std::list<KIVO::IPS::_rule_info> rules;
    parser.parseSignature(info.name, rules);
    for (const KIVO::IPS::_rule_info& rule : rules) {
      if (rule.state == KIVO::IPS::RULE_STATE_ACTIVE) {
        sids[info.name].push_back(std::stoi(rule.sid));
      }
    }
  }
  return sids;
}

}  // namespace kivozeb::test
