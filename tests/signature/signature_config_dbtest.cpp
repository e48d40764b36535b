// The per-classtype settings against a converted sample ruleset and its
// loaded database: which classtypes are on, and how default actions and sid
// lists reach the rule files and the signature table.

#include "signature/signature_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/db_base.h"
#include "db/db_policy.h"
#include "platform/platform_testing.h"
#include "ruleset/rule_parser.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/signature_world.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"
#include "utils/signature_utils.h"

namespace fs = std::filesystem;

namespace {

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::SignatureWorld;

// Sample rules of misc-activity: active (severity Major) and commented out
// (Informational); of not-suspicious: one active with the noalert flowbit
// and one commented out.
constexpr char kActive[] = "2001195";
constexpr char kActiveOther[] = "2001053";
constexpr char kCommented[] = "2003155";
constexpr char kCommentedOther[] = "2000575";
constexpr char kNoalert[] = "2014385";
constexpr char kNoalertClassCommented[] = "2001239";

// One rule line as the tests look at it.
struct LineView {
  // True when the line begins with '#'.
  bool commented = false;
  std::string action;
  std::string rev;
};

// Splits a rule line into its comment mark, first word and revision. For example "#alert tcp ...
// rev:7;" gives commented, "alert" and "7". The pattern must cover the whole line, and the '#' has
// to touch the action word. A line of another shape is recorded as a non-fatal failure and yields
// an empty view, so the calling loop goes on to its remaining lines.
LineView viewOf(const std::string& line) {
  static const std::regex pattern("^(#?)(\\w+) .* rev:(\\d+);.*$");
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) {
    ADD_FAILURE() << "not a rule line: " << line;
    return {};
  }
  // Group 1 takes part in every match and is merely empty without a '#', so its length tells the
  // two cases apart.
  return {match[1].length() == 1, match[2], match[3]};
}

// Returns the digits of the first sid option that follows a space, or an empty string when the
// line has none.
std::string sidOf(const std::string& line) {
  static const std::regex pattern(" sid:(\\d+);");
  std::smatch match;
  return std::regex_search(line, match, pattern) ? std::string(match[1]) : std::string();
}

// The lines of a classtype file keyed by sid.
std::map<std::string, std::string> linesBySid(const SignatureWorld& world, const std::string& classtype) {
  // A sid that occurs twice keeps only its last line, and lines without a sid share the empty key.
  // The size checks in the tests therefore count distinct keys, not lines.
  std::map<std::string, std::string> lines;
  for (const std::string& line : world.signatureLines(classtype)) {
    lines[sidOf(line)] = line;
  }
  return lines;
}

// Every file of the signature folder with its content.
std::map<std::string, std::string> signatureFolder(SignatureWorld& world) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(world.root().path(Paths::kSignatureDir))) {
    const std::string name = entry.path().filename().string();
    files[name] = world.signatureFile(name);
  }
  return files;
}

// "<sig_action>/<sig_default_action>" of the sid's rows.
std::string dbActions(const std::string& sid) {
  // DISTINCT folds the rows of a sid into one pair when they agree, so comparing with "drop/drop"
  // also proves that no row of the sid differs. Rows that disagree would show up as a
  // comma-separated list.
  return queryValue("SELECT string_agg(DISTINCT sig_action || '/' || sig_default_action, ',') FROM signature "
                    "WHERE sig_sid = " + sid);
}

std::string allDbActions() {
  // The ORDER BY makes two snapshots comparable as plain strings, since without it the database
  // may join the rows in any order.
  return queryValue("SELECT string_agg(sig_sid || ':' || sig_action || '/' || sig_default_action, ',' "
                    "ORDER BY sig_sid, sig_rev) FROM signature");
}

void writeSettings(SignatureWorld& world, const std::string& content) {
  world.root().writeFile(Paths::kSignatureConf, content);
}

// Points the library at a server that is not there while it lives.
class UnreachableDatabase {
 public:
  // libpq takes its default host from PGHOST and treats a value with a leading slash as a socket
  // directory. A directory that does not exist makes the connection fail locally, without any
  // network traffic.
  UnreachableDatabase() {
    // The old value is copied before setenv, because the pointer from getenv may no longer be
    // valid after the variable changes.
    if (const char* host = std::getenv("PGHOST")) {
      previous_ = host;
    }
    setenv("PGHOST", "/nonexistent-kivozeb-socket", 1);
  }
  ~UnreachableDatabase() {
    // An unset variable is removed again rather than set to an empty string.
    if (previous_) {
      setenv("PGHOST", previous_->c_str(), 1);
    } else {
      unsetenv("PGHOST");
    }
  }

 private:
  // Empty when PGHOST was not set at construction.
  std::optional<std::string> previous_;
};

class SignatureConfigDbTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so an injected call failure cannot carry over
  // into the next test.
  void TearDown() override { kivo::platform::testing::resetFailures(); }
};

// ---- get ------------------------------------------------------------------------

TEST_F(SignatureConfigDbTest, GetReportsEveryClasstypeWithSettingsAndPolicies) {
  SignatureWorld world;
  std::set<std::string> classtypes;
  for (const ClassificationInfo& info : world.classes()) {
    classtypes.insert(info.name);
  }
  ASSERT_EQ(classtypes.count("others"), 1u);

  // In the "enabled values" case "no" and "nope" switch a classtype off, while "No", "off" and an
  // empty value leave it on, as does a section without the key. In the policy case "enabled" and
  // "disabled" win over the file, but "unchange" lets the file decide: attempted-recon has
  // enabled=no there and stays off.
  const struct {
    const char* name;
    const char* settings;  // nullptr: no settings file
    std::vector<std::pair<std::string, std::string>> policies;
    // Only the keys are looked up below; a classtype that is not listed is expected to be on.
    std::map<std::string, bool> off;  // classtypes whose state is not "on"
  } cases[] = {
      {"no settings, no policies", nullptr, {}, {}},
      {"no settings, class disabled", nullptr, {{"misc-activity", "disabled"}}, {{"misc-activity", false}}},
      {"enabled values",
       "[attempted-dos]\nenabled=no\n[attempted-recon]\nenabled=nope\n[misc-activity]\nenabled=No\n"
       "[bad-unknown]\nenabled=off\n[not-suspicious]\nenabled=\n[trojan-activity]\ndefault_action=drop\n"
       "[not-in-the-list]\nenabled=no\n",
       {},
       {{"attempted-dos", false}, {"attempted-recon", false}}},
      {"policies override the settings",
       "[attempted-dos]\nenabled=no\n[misc-activity]\nenabled=yes\n[attempted-recon]\nenabled=no\n",
       {{"attempted-dos", "enabled"}, {"misc-activity", "disabled"}, {"attempted-recon", "unchange"}},
       {{"misc-activity", false}, {"attempted-recon", false}}},
  };
  // The cases share one world, so each round first removes the settings file and the policies left
  // by the round before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error for fs::remove, which covers the first
    // round.
    fs::remove(world.root().path(Paths::kSignatureConf));
    if (c.settings != nullptr) {
      writeSettings(world, c.settings);
    }
    Signature::DBPolicy policies;
    ASSERT_TRUE(policies.connect());
    policies.deleteAllPolicy();
    for (const auto& [classtype, action] : c.policies) {
      Signature::ClassPolicy policy;
      policy.class_name = classtype;
      policy.action = action;
      policies.addClassPolicy(policy);
    }

    // The "stale" entry is no classtype of the list, so the comparison of names below fails unless
    // get() drops what the map held before.
    std::map<std::string, _signature_info> classes = {{"stale", {false}}};
    SignatureConfig config;
    ASSERT_TRUE(config.get(classes));
    EXPECT_FALSE(config.isError());
    std::set<std::string> reported;
    for (const auto& [classtype, info] : classes) {
      reported.insert(classtype);
      const auto off = c.off.find(classtype);
      EXPECT_EQ(info.enabled, off == c.off.end()) << classtype;
    }
    // Equality of the sets works both ways: no classtype may be missing, and a section such as
    // [not-in-the-list] must not add one.
    EXPECT_EQ(reported, classtypes);
  }
}

TEST_F(SignatureConfigDbTest, GetFailsWithoutAPartialAnswer) {
  const struct {
    const char* name;
    std::function<void(SignatureWorld&)> breakIt;
    const char* logged;
  } cases[] = {
      {"section cannot be read",
       [](SignatureWorld&) { kivo::platform::testing::failCall("KLIBCFileGetSection"); },
       "Failed to get section [others] in ["},
      {"classification list missing",
       [](SignatureWorld& w) { fs::remove(w.root().path(Paths::kClassificationConfig)); },
       "Faild to read classification file and get the information"},
      {"table cannot be allocated", [](SignatureWorld&) { kivo::platform::testing::failCall("KLIBCSzHashAlloc"); },
       "Failed to allocate memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureWorld world;
    writeSettings(world, "[misc-activity]\nenabled=no\n");
    // The failure is set up only after the world and its settings exist, so it hits get() and not
    // the preparation.
    c.breakIt(world);
    LogCapture log;
    // Seeded so that the emptiness check proves the map is cleared on failure too.
    std::map<std::string, _signature_info> classes = {{"stale", {true}}};
    SignatureConfig config;
    EXPECT_FALSE(config.get(classes));
    EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(classes.empty());
    EXPECT_TRUE(log.contains(c.logged));
    // Has to happen inside the loop, because the next round builds a new world that needs the
    // calls to work.
    kivo::platform::testing::resetFailures();
  }

  SignatureWorld world;
  // Declared after the world, so the world is built with the real PGHOST. Being destroyed in
  // reverse order, this object also restores the variable before the world is torn down.
  UnreachableDatabase down;
  LogCapture log;
  std::map<std::string, _signature_info> classes;
  SignatureConfig config;
  EXPECT_FALSE(config.get(classes));
  EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("Failed to connect database"));
}

// ---- patchRules -------------------------------------------------------------------

TEST_F(SignatureConfigDbTest, DefaultActionRewritesTheClasstypeFileAndTable) {
  // The values "dropped" and "alerts" count as drop and alert, but "Drop" does not. An unknown
  // value, or drop without prevention, leaves the file alone and still resets the table to alert.
  // Traced for "drop" without prevention: file lines and row start as pass, the lines stay pass,
  // and the row becomes alert/alert.
  const struct {
    const char* value;
    bool prevention;
    // Differs from the expected table action in each case, so a patch that did nothing cannot
    // pass.
    RULES_ACTION start;  // the file's and the table's action before patching
    RULES_ACTION file;   // RULES_ACTION_NONE: the file stays as it was
    const char* table;   // the class's default in the table afterwards
  } cases[] = {
      {"dropped", true, RULES_ACTION_ALERT, RULES_ACTION_DROP, "drop"},
      {"alerts", true, RULES_ACTION_DROP, RULES_ACTION_ALERT, "alert"},
      {"pass", false, RULES_ACTION_ALERT, RULES_ACTION_PASS, "pass"},
      {"reject", true, RULES_ACTION_ALERT, RULES_ACTION_REJECT, "reject"},
      {"Drop", true, RULES_ACTION_PASS, RULES_ACTION_NONE, "alert"},
      {"drop", false, RULES_ACTION_PASS, RULES_ACTION_NONE, "alert"},
      {"sometimes", true, RULES_ACTION_PASS, RULES_ACTION_NONE, "alert"},
  };
  // Runs each case through both overloads of patchRules(), the one that gets no connection and the
  // one that is handed an open one.
  for (const bool givenConnection : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.value) + (c.prevention ? " with prevention" : " without prevention") +
                   (givenConnection ? ", over a given connection" : ""));
      SignatureWorld world;
      Utils::RuleParser parser;
      // Brings the file to the start action, and the UPDATE below does the same for the row of the
      // active rule. The snapshot must come after this, or it would hold the sample's original
      // actions.
      ASSERT_TRUE(parser.setRulesAction("misc-activity", c.start));
      const std::string start = Utils::SignatureUtils::getRuleAction(c.start);
      queryValue("UPDATE signature SET sig_action = '" + start + "', sig_default_action = '" + start +
                 "' WHERE sig_sid = " + kActive);
      const std::map<std::string, std::string> before = linesBySid(world, "misc-activity");
      // This classtype has no section in the settings, so its file must come out unchanged.
      const std::string otherBefore = world.signatureFile("attempted-dos");
      writeSettings(world, std::string("[misc-activity]\ndefault_action=") + c.value + "\n");

      SignatureConfig config;
      DBBase connection;
      ASSERT_TRUE(connection.connect());
      ASSERT_TRUE(givenConnection ? config.patchRules(c.prevention, connection) : config.patchRules(c.prevention));
      EXPECT_FALSE(config.isError());
      // A connection passed in stays open for its owner after the patch.
      EXPECT_TRUE(connection.isConnected());

      const std::map<std::string, std::string> after = linesBySid(world, "misc-activity");
      // With equal sizes and at() finding each earlier sid, the two files hold the same set of
      // sids.
      ASSERT_EQ(after.size(), before.size());
      for (const auto& [sid, line] : before) {
        if (c.file == RULES_ACTION_NONE) {
          EXPECT_EQ(after.at(sid), line);
          continue;
        }
        const LineView was = viewOf(line);
        const LineView now = viewOf(after.at(sid));
        // The rewrite may change the action word, but neither the comment mark nor the revision.
        EXPECT_EQ(now.commented, was.commented) << sid;
        EXPECT_EQ(now.action, Utils::SignatureUtils::getRuleAction(c.file)) << sid;
        EXPECT_EQ(now.rev, was.rev) << sid;
      }
      EXPECT_EQ(dbActions(kActive), std::string(c.table) + "/" + c.table);
      // The commented rule gets the new action in its file line, yet its row stays disabled, since
      // the default reaches the table only for active rules here.
      EXPECT_EQ(dbActions(kCommented), "disabled/disabled");
      EXPECT_EQ(world.signatureFile("attempted-dos"), otherBefore);
    }
  }
}

TEST_F(SignatureConfigDbTest, DefaultActionLeavesNoalertRules) {
  SignatureWorld world;
  const std::map<std::string, std::string> before = linesBySid(world, "not-suspicious");
  const std::string noalertRow = dbActions(kNoalert);
  writeSettings(world, "[not-suspicious]\ndefault_action=drop\n");
  SignatureConfig config;
  ASSERT_TRUE(config.patchRules(true));
  const std::map<std::string, std::string> after = linesBySid(world, "not-suspicious");
  // The noalert line stays identical while the commented rule of the same file turns to drop,
  // which shows that the file was processed and this one rule was passed over.
  EXPECT_EQ(after.at(kNoalert), before.at(kNoalert));
  EXPECT_EQ(viewOf(after.at(kNoalertClassCommented)).action, "drop");
  EXPECT_TRUE(viewOf(after.at(kNoalertClassCommented)).commented);
  EXPECT_EQ(dbActions(kNoalert), noalertRow);
}

TEST_F(SignatureConfigDbTest, SidListsApplyInTheirPrecedenceAndKeepRevisions) {
  struct Expected {
    bool commented;
    const char* action;
  };
  // When a sid is in two lists, drop wins over alert and disable wins over enable. The lists also
  // win over the default action: with default_action=drop and alertsid=2003155 that rule ends as
  // alert and all others as drop. In "2001195, 2001053" the second item keeps its leading space
  // and matches no rule, so only 2001195 changes.
  const struct {
    const char* name;
    const char* section;
    // Keyed by sid; holds only the rules whose result is set by a sid list.
    std::map<std::string, Expected> rules;
    const char* othersAction;  // the action of every other line; nullptr: they stay as they were
  } cases[] = {
      {"alert and drop on one sid", "alertsid=2001195\ndropsid=2001195\n", {{kActive, {false, "drop"}}}, nullptr},
      {"enable and disable on one sid", "enablesid=2001053\ndisablesid=2001053\n",
       {{kActiveOther, {true, "alert"}}}, nullptr},
      {"enable uncomments", "enablesid=2003155\n", {{kCommented, {false, "alert"}}}, nullptr},
      {"disable comments out", "disablesid=2001195\n", {{kActive, {true, "alert"}}}, nullptr},
      {"drop keeps a commented rule commented", "dropsid=2000575\n", {{kCommentedOther, {true, "drop"}}}, nullptr},
      {"alert after the default action keeps a commented rule commented",
       "default_action=drop\nalertsid=2003155\n",
       {{kCommented, {true, "alert"}}}, "drop"},
      {"items are not trimmed", "dropsid=2001195, 2001053\n", {{kActive, {false, "drop"}}}, nullptr},
      {"empty items and unknown sids", "dropsid=,,2999999\nalertsid=\n", {}, nullptr},
      {"sid of another classtype", "dropsid=2014385\n", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureWorld world;
    const std::map<std::string, std::string> before = linesBySid(world, "misc-activity");
    const std::string otherBefore = world.signatureFile("not-suspicious");
    writeSettings(world, std::string("[misc-activity]\n") + c.section);

    SignatureConfig config;
    ASSERT_TRUE(config.patchRules(true));
    const std::string file = world.signatureFile("misc-activity");
    // A zero revision anywhere would mean that a rewritten rule lost its number.
    EXPECT_EQ(file.find("rev:0;"), std::string::npos);
    const std::map<std::string, std::string> after = linesBySid(world, "misc-activity");
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [sid, line] : before) {
      const auto expected = c.rules.find(sid);
      // Without a default action, a rule outside the lists must keep its whole line, not just the
      // parsed parts.
      if (expected == c.rules.end() && c.othersAction == nullptr) {
        EXPECT_EQ(after.at(sid), line) << sid;
        continue;
      }
      const LineView was = viewOf(line);
      const LineView now = viewOf(after.at(sid));
      EXPECT_EQ(now.commented, expected != c.rules.end() ? expected->second.commented : was.commented) << sid;
      // othersAction is not null when it is read here, because unlisted rules with a null value
      // were handled above.
      EXPECT_EQ(now.action, expected != c.rules.end() ? expected->second.action : c.othersAction) << sid;
      EXPECT_EQ(now.rev, was.rev) << sid;
    }
    EXPECT_EQ(world.signatureFile("not-suspicious"), otherBefore);
  }
}

TEST_F(SignatureConfigDbTest, WithoutMatchingSettingsNothingChanges) {
  const struct {
    const char* name;
    const char* settings;  // nullptr: no settings file
  } cases[] = {
      {"no settings file", nullptr},
      {"sections of other names", "[not-a-classtype]\ndefault_action=drop\ndropsid=2001195\n"},
      // Names that would lead out of the signature folder are never read:
      // only entries of the folder are looked up as sections.
      {"sections naming paths",
       "[../misc-activity]\ndefault_action=drop\ndropsid=2001195\n"
       "[/etc/passwd]\ndefault_action=drop\n"
       "[misc-activity/../attempted-dos]\ndefault_action=drop\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureWorld world;
    // A rule file one level above the signature folder, where "../" leads.
    const std::string outside = std::string(Paths::kRulesTopDir) + "/misc-activity";
    // The copy holds the same sids as the real file, so a patch that followed "../misc-activity"
    // would find rules to change and be noticed.
    world.root().writeFile(outside, world.signatureFile("misc-activity"));
    if (c.settings != nullptr) {
      writeSettings(world, c.settings);
    }
    const std::map<std::string, std::string> folder = signatureFolder(world);
    // The folder snapshot does not reach this file, so it is compared separately.
    const std::string outsideBefore = world.root().readFile(outside);
    const std::string table = allDbActions();

    SignatureConfig config;
    ASSERT_TRUE(config.patchRules(true));
    EXPECT_EQ(signatureFolder(world), folder);
    EXPECT_EQ(world.root().readFile(outside), outsideBefore);
    EXPECT_EQ(allDbActions(), table);
  }
}

TEST_F(SignatureConfigDbTest, PatchFailuresAreReportedAndLeaveTheFile) {
  const struct {
    const char* name;
    const char* section;
    // Two cases replace mv with a program that exits with 1, so the rewritten file cannot be moved
    // into place. The same cause is logged differently depending on whether the default action or
    // a sid list was being applied.
    std::function<void(SignatureWorld&)> breakIt;
    const char* logged;
  } cases[] = {
      {"section cannot be read", "default_action=drop\n",
       [](SignatureWorld&) { kivo::platform::testing::failCall("KLIBCFileGetSection"); },
       "Failed to get section ["},
      {"default action rewrite fails", "default_action=drop\n",
       [](SignatureWorld& w) { w.root().installProgram(Paths::kMv, "exit 1"); }, "Failed to set Rules"},
      {"sid list rewrite fails", "dropsid=2001195\n",
       [](SignatureWorld& w) { w.root().installProgram(Paths::kMv, "exit 1"); }, "Failed to move file"},
      {"table cannot be allocated", "default_action=drop\n",
       [](SignatureWorld&) { kivo::platform::testing::failCall("KLIBCSzHashAlloc"); }, "Failed to alloc memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureWorld world;
    writeSettings(world, std::string("[misc-activity]\n") + c.section);
    const std::string before = world.signatureFile("misc-activity");
    // Taken before the failure is set up, to show later that a failed file rewrite does not leave
    // new actions in the table.
    const std::string table = allDbActions();
    c.breakIt(world);
    LogCapture log;
    SignatureConfig config;
    EXPECT_FALSE(config.patchRules(true));
    EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_EQ(world.signatureFile("misc-activity"), before);
    EXPECT_EQ(allDbActions(), table);
    kivo::platform::testing::resetFailures();
  }
}

TEST_F(SignatureConfigDbTest, PatchNeedsTheDatabaseAndTheSignatureFolder) {
  SignatureWorld world;
  writeSettings(world, "[misc-activity]\ndefault_action=drop\n");
  const std::string before = world.signatureFile("misc-activity");
  {
    // The inner block ends the outage, so the checks after it run against the real server again.
    UnreachableDatabase down;
    LogCapture log;
    SignatureConfig config;
    EXPECT_FALSE(config.patchRules(true));
    EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains("Failed to connect database"));
  }
  EXPECT_EQ(world.signatureFile("misc-activity"), before);
  {
    LogCapture log;
    SignatureConfig config;
    // A connection that was never opened must be refused with the usual error, even though the
    // server itself can be reached at this point.
    const DBBase unconnected;
    EXPECT_FALSE(config.patchRules(true, unconnected));
    EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains("Failed to connect database"));
  }
  EXPECT_EQ(world.signatureFile("misc-activity"), before);

  fs::remove_all(world.root().path(Paths::kSignatureDir));
  SignatureConfig config;
  // A missing folder is raised as an exception, unlike the failures above, which return false and
  // set the error code.
  EXPECT_THROW(config.patchRules(true), IPSSystemException);
}

}  // namespace
