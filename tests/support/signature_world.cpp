#include "tests/support/signature_world.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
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

namespace {

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One entry of a scratch root: a folder, or a file with its content; and
// its mode.
struct Entry {
  bool folder = false;
  std::string content;
  fs::perms mode = fs::perms::none;
  bool operator==(const Entry& other) const {
    return folder == other.folder && content == other.content && mode == other.mode;
  }
};

// Every entry below `root`, by its path relative to it.
std::map<std::string, Entry> treeOf(const std::string& root) {
  std::map<std::string, Entry> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    Entry item;
    item.folder = entry.is_directory();
    item.mode = entry.symlink_status().permissions();
    if (!item.folder) {
      item.content = fileText(entry.path());
    }
    tree[fs::relative(entry.path(), root).string()] = item;
  }
  return tree;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A world built from one ruleset, kept so that the next worlds of the same
// ruleset in this process are copied instead of built again: converting a
// ruleset runs a program per classtype, and the database load runs every
// rule through the parser and the server. What the build changed in its
// scratch root (files written, folders made, entries removed) and a copy of
// the package database.
struct BuiltWorld {
  std::string key;  // the cluster, the schema script and the ruleset's files
  int builds = 0;
  std::string database;  // the copy, once kept
  std::string root;      // the scratch root the kept build ran in
  std::map<std::string, Entry> changed;
  std::set<std::string> removed;
  std::vector<KIVO::IPS::ClassificationInfo> classes;
};

std::string worldKey(const std::string& rulesetDir) {
  std::string key;
  for (const char* name : {"PGHOST", "PGPORT"}) {
    const char* value = std::getenv(name);
    key += std::string(value == nullptr ? "" : value) + "\n";
  }
  key += fileText(schemaScriptPath());
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(rulesetDir)) {
    files[entry.path().filename().string()] = fileText(entry.path());
  }
  for (const auto& [name, content] : files) {
    key += "\n== " + name + " " + std::to_string(content.size()) + "\n" + content;
  }
  return key;
}

std::vector<std::unique_ptr<BuiltWorld>>& builtWorlds() {
  static std::vector<std::unique_ptr<BuiltWorld>> worlds;
  return worlds;
}

// Puts into the scratch root `root` what the kept build changed in its
// own, and its database in place of the package database.
void copyBuilt(const BuiltWorld& built, const std::string& root) {
  for (const std::string& name : built.removed) {
    fs::remove_all(root + "/" + name);
  }
  // Folders before their files (the map's order puts a folder first).
  for (const auto& [name, entry] : built.changed) {
    const std::string path = root + "/" + name;
    if (entry.folder) {
      fs::create_directories(path);
    } else {
      std::string content = entry.content;
      replaceAll(content, built.root, root);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
  }
  for (const auto& [name, entry] : built.changed) {
    fs::permissions(root + "/" + name, entry.mode);
  }
  restoreDatabase(built.database);
}

}  // namespace

SignatureWorld::SignatureWorld(const std::string& rulesetDir) {
  std::vector<std::unique_ptr<BuiltWorld>>& worlds = builtWorlds();
  const std::string key = worldKey(rulesetDir);
  BuiltWorld* built = nullptr;
  for (const std::unique_ptr<BuiltWorld>& world : worlds) {
    if (world->key == key) {
      built = world.get();
    }
  }
  if (built == nullptr) {
    worlds.push_back(std::make_unique<BuiltWorld>());
    built = worlds.back().get();
    built->key = key;
    built->database = "kivozeb_world_" + std::to_string(worlds.size() - 1);
  }
  if (!built->root.empty()) {
    copyBuilt(*built, root_.root());
    classes_ = built->classes;
    return;
  }
  // A world is kept from its second build on: most processes build one.
  const bool keep = ++built->builds >= 2;
  std::map<std::string, Entry> fresh;
  if (keep) {
    fresh = treeOf(root_.root());
  }
  build(rulesetDir);
  if (keep) {
    saveDatabase(built->database);
    for (const auto& [name, entry] : treeOf(root_.root())) {
      const auto before = fresh.find(name);
      if (before == fresh.end() || !(before->second == entry)) {
        built->changed[name] = entry;
      }
      if (before != fresh.end()) {
        fresh.erase(before);
      }
    }
    for (const auto& [name, entry] : fresh) {
      built->removed.insert(name);
    }
    built->classes = classes_;
    built->root = root_.root();
  }
}

void SignatureWorld::build(const std::string& rulesetDir) {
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
