// The library's folders are floors: a file may include headers of its own
// floor and of the floors below it, never of a floor above. Subsystems that
// stand side by side share a floor. The programs built on top (demo, bench,
// fuzz) and the tests may include anything.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/scratch_root.h"

namespace {

const std::map<std::string, int>& floors() {
  static const std::map<std::string, int> table = {
      {"platform", 0},                           // stand-ins for the router's libraries
      {"utils", 1},                              // foundation
      {"config", 2},                             // typed settings files
      {"db", 3},                                 // database layer
      {"ruleset", 4},                            // rules and rulesets on disk
      {"signature", 5},                          // policy engine, per-classtype settings
      {"updater", 6},                            // ruleset download, check, install
      {"device", 7}, {"event", 7}, {"usage", 7},  // devices, events, usage data
      {"sensor", 8},                             // engine, firewall, offloads, reset
      {"backup_restore", 9},                     // backup and restore
      {"webapi", 10},                            // the web API plug-in
  };
  return table;
}

// Top-level folders that are not floors of the library.
const std::set<std::string>& programsAndTooling() {
  static const std::set<std::string> names = {"bench", "demo", "fuzz", "tests", "scripts", "doc"};
  return names;
}

std::vector<std::string> entries(const std::string& dir, bool wantDirs) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return out;
  }
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') {
      continue;
    }
    const bool isDir = e->d_type == DT_DIR;
    if (isDir == wantDirs) {
      out.push_back(name);
    }
  }
  closedir(d);
  return out;
}

bool isSource(const std::string& name) {
  auto endsWith = [&](const std::string& s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return endsWith(".h") || endsWith(".cpp");
}

bool holdsSources(const std::string& dir) {
  for (const std::string& f : entries(dir, false)) {
    if (isSource(f)) {
      return true;
    }
  }
  return false;
}

// Every line of the sources of the library folder `folder`, with where it
// stands ("folder/file:number: ").
void forEachLine(const std::string& folder,
                 const std::function<void(const std::string& where, const std::string& line)>& visit) {
  const std::string dir = kivozeb::test::sourceDir() + "/" + folder;
  for (const std::string& file : entries(dir, false)) {
    if (!isSource(file)) {
      continue;
    }
    std::ifstream in(dir + "/" + file);
    if (!in) {
      ADD_FAILURE() << "cannot read " << dir << "/" << file;
      continue;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      visit(folder + "/" + file + ":" + std::to_string(number) + ": ", line);
    }
  }
}

std::string listing(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "\n  " + line;
  }
  return text;
}

}  // namespace

TEST(FloorsTest, NoFileIncludesAHeaderOfAHigherFloor) {
  const std::regex include(R"(^\s*#\s*include\s+"([a-z_]+)/)");
  std::vector<std::string> upward;
  for (const auto& [folder, floor] : floors()) {
    forEachLine(folder, [&, floor = floor](const std::string& where, const std::string& line) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) {
        return;
      }
      const auto target = floors().find(m[1]);
      if (target != floors().end() && target->second > floor) {
        upward.push_back(where + line);
      }
    });
  }
  EXPECT_TRUE(upward.empty()) << "includes of a higher floor:" << listing(upward);
}

// The database layer is the only one that speaks libpq: the floors above it
// get text and records from its accessors, never a connection or a result.
TEST(FloorsTest, OnlyTheDatabaseLayerIncludesLibpq) {
  const std::regex include(R"(^\s*#\s*include\s*[<"]libpq-fe\.h[>"])");
  std::vector<std::string> outside;
  for (const auto& entry : floors()) {
    const std::string& folder = entry.first;
    if (folder == "db") {
      continue;
    }
    forEachLine(folder, [&](const std::string& where, const std::string& line) {
      if (std::regex_search(line, include)) {
        outside.push_back(where + line);
      }
    });
  }
  EXPECT_TRUE(outside.empty()) << "libpq included outside db/:" << listing(outside);
}

TEST(FloorsTest, EveryFolderWithSourcesHasAFloor) {
  const std::string top = kivozeb::test::sourceDir();
  for (const std::string& dir : entries(top, true)) {
    if (programsAndTooling().count(dir) != 0 || dir.rfind("build", 0) == 0) {
      continue;
    }
    if (holdsSources(top + "/" + dir)) {
      EXPECT_EQ(floors().count(dir), 1u) << dir << "/ holds sources but has no floor";
    }
  }
}
