// The signature plug-in end to end: requests given to the host program,
// which loads the real plug-in, against the private database and a
// signature database built from the committed sample ruleset.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "platform/webapi.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_namespace.h"
#include "tests/webapi/webapi_fixture.h"
#include "ruleset/rule_parser.h"
#include "utils/paths.h"

namespace {

using namespace kivozeb::test;
namespace Paths = KIVO::IPS::Paths;

// A row count or value of the package database, as text.
std::string sql(const std::string& statement) { return queryValue(statement); }


// The lines of `lines` that hold "sid:<sid>;".
std::vector<std::string> linesWithSid(const std::vector<std::string>& lines, const std::string& sid) {
  // The closing semicolon is part of the search text, so a short sid does not match a longer one
  // that begins with the same digits: "sid:200;" is not found in a rule that holds "sid:2001;".
  // Lines that are commented out are found as well, which the tests use to look at switched-off
  // rules. The result is empty when nothing matches, so callers check the size first or use at(0),
  // which throws instead of reading past the end.
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find("sid:" + sid + ";") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// The entry of the policy list for a signature policy (no addresses) or a
// filter policy of `sid`; null when there is none.
Json::Value listedPolicy(const Json::Value& list, int sid, const std::string& ipSrc = "", const std::string& ipDst = "",
                         bool filter = false) {
  for (const Json::Value& entry : list) {
    if (entry["type"].asInt() == 2 && entry["sid"].asInt() == sid && entry.isMember("ip_src") == filter &&
        (!filter || (entry["ip_src"].asString() == ipSrc && entry["ip_dst"].asString() == ipDst))) {
      return entry;
    }
  }
  // A null value lets callers test isNull() for a policy that must be gone. A caller that goes
  // straight on to ["action"] gets null there too, which equals no action name, so its expectation
  // fails instead of crashing.
  return Json::Value();
}

// Adds nothing to the fixture; it gives these tests a suite name of their own. The helpers and
// data that the tests use without declaring them, such as world, classtype, classSids, sid() and
// policy(), do not come from this class.
class SignatureWebApiDbTest : public SignatureWebApiTest {};

// ---- Listings --------------------------------------------------------------------

TEST_F(SignatureWebApiDbTest, ListingsAnswerTheLoadedRuleset) {
  const Json::Value classes = succeeded(callSignatureApi("KIVO.ZEB.Signature", 1, "list"))["signatures"];
  ASSERT_EQ(classes.size(), world.classes().size());
  // Starting from the empty string, the strict comparison in the loop proves three things at once:
  // the first name is not empty, the names come in ascending order, and no classtype is listed
  // twice.
  std::string previous;
  for (const Json::Value& entry : classes) {
    const std::string name = entry["name"].asString();
    EXPECT_LT(previous, name);
    previous = name;
    // The counts are compared as text because sql() hands back text. The expected value is read
    // from the database, so the test does not depend on how many rules the sample ruleset holds.
    EXPECT_EQ(entry["totalCount"].asString(),
              sql("SELECT sig_total_count FROM sig_class WHERE sig_class_name = '" + name + "'"));
    EXPECT_EQ(entry["enabledCount"].asString(),
              sql("SELECT sig_enabled_count FROM sig_class WHERE sig_class_name = '" + name + "'"));
    // The shipped settings switch these off.
    const bool off = name == "misc-activity" || name == "others" || name == "policy-violation";
    EXPECT_EQ(entry["enabled"].asBool(), !off) << name;
  }

  Json::Value params(Json::objectValue);
  params["name"] = classtype;
  const Json::Value rules = succeeded(callSignatureApi("KIVO.ZEB.Signature.Rule", 1, "list", params))["rules"];
  // The sids arrive as JSON strings and are turned into numbers to compare with classSids. The
  // checks ask that the known sids are present and that a sid of another classtype is not; further
  // rules of the classtype may be listed without failing the test.
  std::set<int> listed;
  for (const Json::Value& rule : rules) {
    listed.insert(std::stoi(rule["sig_sid"].asString()));
  }
  for (int sid : classSids) {
    EXPECT_EQ(listed.count(sid), 1u) << sid;
  }
  EXPECT_EQ(listed.count(otherSid), 0u);

  const Json::Value classifications =
      succeeded(callSignatureApi("KIVO.ZEB.Signature.Classification", 1, "list"))["signatures"];
  ASSERT_EQ(classifications.size(), world.classes().size());
  // The "others" entry is expected at index 0, ahead of the entries that come from the ruleset.
  // Comparing the whole object also fails on a missing or an extra member.
  EXPECT_EQ(classifications[0], parseJsonText(R"({"name":"others","description":"Others","severity":3})"));
  for (const Json::Value& entry : classifications) {
    if (entry["name"] == "tcp-connection") {
      EXPECT_EQ(entry["severity"], 3) << "priority 4 is read as 3";
    }
  }

  // No test step has written a policy yet, so the answer must be an empty array inside the object,
  // not null and not a missing member.
  EXPECT_EQ(succeeded(callSignatureApi(kPolicyApi, 1, "list")), parseJsonText(R"({"list":[]})"));
}

// A name that is unusable, or well formed but no classtype of the loaded
// ruleset, is an invalid parameter, never an empty list.
TEST_F(SignatureWebApiDbTest, RuleListRefusesAnUnusableName) {
  // The two log texts separate the two ways to fail. Names of the wrong type or form are "invalid"
  // and their value is not repeated in the expected text; well-formed names that the ruleset lacks
  // are "no classtype" and are quoted. The last case appends an x to a real classtype, so a lookup
  // that compared only the beginning of the name would wrongly accept it.
  const struct {
    std::string params;
    std::string logged;
  } cases[] = {
      {"{}", "Parameter [name] is invalid"},
      {R"({"name":5})", "Parameter [name] is invalid"},
      {R"({"name":""})", "Parameter [name] is invalid"},
      {R"({"name":"../rules"})", "Parameter [name] is invalid"},
      {R"({"name":"a' OR 'x'='x"})", "Parameter [name] is invalid"},
      {R"({"name":"a\nb"})", "Parameter [name] is invalid"},
      {R"({"name":"no-such-class"})", "Parameter [name] is no classtype: no-such-class"},
      {R"({"name":")" + classtype + R"(x"})", "Parameter [name] is no classtype: " + classtype + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const HostRun run = callSignatureApi("KIVO.ZEB.Signature.Rule", 1, "list", parseJsonText(c.params));
    EXPECT_EQ(run.code(), 120) << run.out;
    EXPECT_TRUE(run.answer["error"]["data"].isNull()) << run.out;
    // The log text is matched letter by letter, spelling included, here and in later tests. A
    // change to the wording in the plug-in has to be made in these strings too.
    EXPECT_NE(run.err.find("Get Parameter Exeception " + c.logged), std::string::npos) << run.err;
  }
}

// Removes the database row of one classtype while the ruleset files stay as they are, so the two
// no longer agree. The list must then answer an error of its own, 413, and not a shorter list that
// hides the difference.
TEST_F(SignatureWebApiDbTest, ClasstypeListAnswers413WhenTheDatabaseLacksAClasstype) {
  sql("DELETE FROM sig_class WHERE sig_class_name = '" + otherClass + "'");
  const HostRun run = callSignatureApi("KIVO.ZEB.Signature", 1, "list");
  EXPECT_EQ(run.code(), 413) << run.out;
  EXPECT_TRUE(run.answer["error"]["data"].isNull());
  EXPECT_NE(run.err.find("Failed to list signature with database not found exception"), std::string::npos)
      << run.err;
}

// ---- set -------------------------------------------------------------------------

TEST_F(SignatureWebApiDbTest, SetCarriesTheSelectionIntoRuleFilesAndEngineConfiguration) {
  // The class action is left empty, which asks for no class policy: the request carries one
  // signature action and nothing else. That is why policy_class is expected to stay empty below
  // while policy_signature gains a row.
  const std::string request = R"({"policy":[{"class_name":")" + classtype +
                              R"(","action":"","signatures":[{"sid":)" + sid(0) + R"(,"action":"drop"}]}]})";
  const HostRun run = policy("set", request);
  EXPECT_TRUE(succeeded(run).isNull());
  // The restart line is counted, not merely searched for, because one request must ask for one
  // restart however many rules and files it touches.
  EXPECT_EQ(occurrences(run.err, kRestartLine), 1u) << run.err;
  EXPECT_NE(run.err.find("Set policy for [{"), std::string::npos) << run.err;

  EXPECT_EQ(sql("SELECT action FROM policy_signature WHERE raw_sid = " + sid(0)), "drop");
  EXPECT_EQ(sql("SELECT count(*) FROM policy_class"), "0");
  EXPECT_EQ(sql("SELECT DISTINCT sig_action FROM signature WHERE sig_sid = " + sid(0)), "drop");
  // The changed rule is a copy with a sid of its own; this row links it to the sid it was made
  // from. The copy's sid is needed to find its line in the rule files, and it must not be empty
  // before std::stoi, which throws on an empty string.
  const std::string copySid = sql("SELECT sig_sid FROM modified_signature WHERE type = 1 AND raw_sid = " + sid(0));
  ASSERT_FALSE(copySid.empty());
  // Copies are numbered from 4000000 upwards, which keeps them apart from the sids of the ruleset
  // itself.
  EXPECT_GE(std::stoi(copySid), 4000000);

  // The original rule stays in its file but is commented out, while the copy in the "_modified"
  // file carries the chosen action. If both were active, the engine would hold the rule twice.
  // Calling rfind with position 0 looks at the start of the line alone, so it works as a "starts
  // with" test.
  const std::vector<std::string> raw = linesWithSid(world.signatureLines(classtype), sid(0));
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].rfind("#", 0), 0u) << raw[0];
  const std::vector<std::string> copies = linesWithSid(world.signatureLines(classtype, "_modified"), copySid);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].rfind("drop ", 0), 0u) << copies[0];
  EXPECT_NE(copies[0].find("rev:1;"), std::string::npos) << copies[0];

  const std::string yaml = world.root().readFile(Paths::kSuricataConf);
  // The mode is read from the file itself because a file written anew gets its permissions from
  // whatever creates it. Masking with 0777 drops the file type bits before the comparison with
  // 0644.
  struct stat info {};
  ASSERT_EQ(stat(world.root().path(Paths::kSuricataConf).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // A classtype in use brings four rule files into the configuration. The newline that ends the
  // search text matters for the empty suffix: without it, the entry of the "_modified" file would
  // satisfy the search for the plain one.
  for (const char* suffix : {"", "_modified", "_filter", "_addition"}) {
    EXPECT_NE(yaml.find(" - " + classtype + suffix + "\n"), std::string::npos) << suffix;
  }
  EXPECT_EQ(yaml.find(" - misc-activity\n"), std::string::npos) << "a disabled classtype stays out";

  const Json::Value listed = listedPolicy(listedPolicies(), classSids[0]);
  EXPECT_EQ(listed["order"], 1);
  EXPECT_EQ(listed["action"], "drop");
  EXPECT_EQ(listed["class_name"], classtype);

  // Again with "alert": the same copy takes its next revision.
  std::string again = request;
  // The length 6 is the word drop with its two quotes. Including the quotes keeps the replacement
  // on the JSON value and away from any other text in the request that happens to contain the
  // word.
  again.replace(again.find("\"drop\""), 6, "\"alert\"");
  succeeded(policy("set", again));
  // Counting distinct sids shows that the second request reused the copy. A new copy for each
  // change would give 2 here and would leave the old sid behind in alerts and lookups.
  EXPECT_EQ(sql("SELECT count(DISTINCT sig_sid) FROM modified_signature WHERE type = 1 AND raw_sid = " + sid(0)), "1");
  const std::vector<std::string> revised = linesWithSid(world.signatureLines(classtype, "_modified"), copySid);
  ASSERT_EQ(revised.size(), 1u);
  EXPECT_EQ(revised[0].rfind("alert ", 0), 0u) << revised[0];
  EXPECT_NE(revised[0].find("rev:2;"), std::string::npos) << revised[0];

  // A class action switches the classtype's files out of the configuration.
  succeeded(policy("set", R"({"policy":[{"class_name":")" + classtype + R"(","action":"disabled","signatures":[]}]})"));
  // The search text again ends in a newline, so this looks at the entry of the plain rule file.
  EXPECT_EQ(world.root().readFile(Paths::kSuricataConf).find(" - " + classtype + "\n"), std::string::npos);
}

// An empty selection asks for no change: success, and nothing is rewritten
// or restarted.
TEST_F(SignatureWebApiDbTest, SetWithAnEmptyListSucceedsAndChangesNothing) {
  // A policy is stored first so that there is something to lose: a set that took an empty list to
  // mean "replace everything with nothing" would remove it and show up in the snapshot.
  succeeded(policy("add", R"({"sid":)" + sid(0) + R"(,"action":"drop","comment":""})"));
  const Snapshot before = takeSnapshot(world.root());
  const HostRun run = policy("set", R"({"policy":[]})");
  EXPECT_TRUE(succeeded(run).isNull());
  EXPECT_EQ(occurrences(run.err, kRestartLine), 0u) << run.err;
  EXPECT_EQ(before.differences(takeSnapshot(world.root())), "");
}

// ---- The update lock -----------------------------------------------------------------

TEST_F(SignatureWebApiDbTest, LockHeldElsewhereAnswers410BeforeTheParametersAreLookedAt) {
  succeeded(policy("add", R"({"sid":)" + sid(0) + R"(,"action":"drop","comment":""})"));
  const Snapshot before = takeSnapshot(world.root());
  {
    // The holder keeps the lock until the end of this block. The requests inside must meet a taken
    // lock, and the one after the block must find it free, so statements cannot be moved across
    // the closing brace without changing what they test.
    LockHolder holder(lockPath());
    // The add carries an unusable sid on purpose. While the lock is held it answers 410, and the
    // same request after the block answers 120, which together show that the lock is tried before
    // the parameters are read. The other writes are well formed, so 410 can only come from the
    // lock.
    const struct {
      const char* method;
      int version;
      std::string params;
    } writes[] = {
        {"add", 1, R"({"sid":"x","action":"drop","comment":""})"},
        {"set", 1, R"({"policy":[{"class_name":")" + classtype + R"(","action":"disabled","signatures":[]}]})"},
        {"update", 1, R"({"old_sid":)" + sid(0) + R"(,"sid":)" + sid(0) + R"(,"action":"alert","comment":""})"},
        {"delete", 1, R"({"sid":)" + sid(0) + "}"},
        {"delete", 2, R"({"signatures":[{"sid":)" + sid(0) + "}]}"},
    };
    for (const auto& write : writes) {
      SCOPED_TRACE(std::string(write.method) + " " + write.params);
      const HostRun run = policy(write.method, write.params, write.version);
      EXPECT_EQ(run.code(), 410) << run.out;
      // Refused parameters are logged with this word, so its absence also shows that no parameter
      // check was reached.
      EXPECT_EQ(run.err.find("Exeception"), std::string::npos) << "410 is not logged: " << run.err;
      EXPECT_EQ(before.differences(takeSnapshot(world.root())), "");
    }
    // The lock calls of one request, as the platform library records them:
    // Unlock() follows a failed Lock(), and a malformed version-2 delete is
    // refused before Lock() is tried; listings prepare no lock.
    const std::string calls = world.root().path("/platform-calls.log");
    // Runs one request with the platform library's call log switched on and returns the answer
    // code with the lock calls in the order they were made. The log is removed first, so calls of
    // an earlier request are not counted, and lines about other platform functions are skipped.
    // Comparing the pair as a whole checks code, number and order of the calls together.
    const auto lockCalls = [&](const std::string& method, const std::string& params, int version) {
      std::filesystem::remove(calls);
      const HostRun run = policy(method, params, version, {{"KIVOZEB_PLATFORM_LOG", calls}});
      std::vector<std::string> found;
      std::istringstream in(readWhole(calls));
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("FileLock::", 0) == 0) {
          found.push_back(line);
        }
      }
      return std::make_pair(run.code(), found);
    };
    const std::string path = lockPath();
    // The expected lines are tab-separated: the call, then the lock path, and for the constructor
    // one more argument. Three calls here mean prepared, tried and released; the malformed version
    // 2 delete below lacks the middle one, and its code is 120 although the lock is taken.
    EXPECT_EQ(lockCalls("add", R"({"sid":"x","action":"drop","comment":""})", 1),
              std::make_pair(410, std::vector<std::string>{"FileLock::FileLock\t" + path + "\t1",
                                                           "FileLock::Lock\t" + path, "FileLock::Unlock\t" + path}));
    EXPECT_EQ(lockCalls("delete", R"({"classes":[{"class_name":5}]})", 2),
              std::make_pair(120, std::vector<std::string>{"FileLock::FileLock\t" + path + "\t1",
                                                           "FileLock::Unlock\t" + path}));
    EXPECT_EQ(lockCalls("list", "{}", 1), std::make_pair(0, std::vector<std::string>{}));
    // The writers' failed Lock() and their Unlock() left the holder's lock alone.
    EXPECT_FALSE(lockIsFree(lockPath()));
  }
  const HostRun run = policy("add", R"({"sid":"x","action":"drop","comment":""})");
  EXPECT_EQ(run.code(), 120);
  // The plug-in's lines name their source "signature" and the line.
  EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(signature:[0-9]+ Get Parameter Exeception Parameter \[sid\] is invalid)")))
      << run.err;
  // The refused add took the lock before it found the bad sid, so this shows that the error path
  // gives it back. A lock left behind would make later writes answer 410.
  EXPECT_TRUE(lockIsFree(lockPath())) << "the lock is released after an answer";
  EXPECT_EQ(before.differences(takeSnapshot(world.root())), "");
}

// ---- add -------------------------------------------------------------------------

TEST_F(SignatureWebApiDbTest, AddOverAnExistingPolicyNeedsForce) {
  succeeded(policy("set", R"({"policy":[{"class_name":")" + classtype + R"(","action":"","signatures":[{"sid":)" +
                              sid(0) + R"(,"action":"drop"}]}]})"));
  const std::string copySid = sql("SELECT sig_sid FROM modified_signature WHERE type = 1 AND raw_sid = " + sid(0));
  // The policy was made by set with an empty class action, so no class policy exists yet. This has
  // to hold for the later check that add creates one even when it is refused.
  ASSERT_EQ(sql("SELECT count(*) FROM policy_class"), "0");

  // Meeting an existing policy without force is not an error: the answer is a success whose data
  // asks for force. A caller that looks at the success flag alone would take this for a stored
  // change, which is why the stored action is read again below.
  const HostRun refused = policy("add", R"({"sid":)" + sid(0) + R"(,"action":"alert","comment":"c"})");
  EXPECT_EQ(succeeded(refused), parseJsonText(R"({"need_force":true})"));
  EXPECT_EQ(occurrences(refused.err, kRestartLine), 0u);
  EXPECT_EQ(sql("SELECT action FROM policy_signature WHERE raw_sid = " + sid(0)), "drop");
  // The classtype's state is pinned as a class policy all the same.
  EXPECT_EQ(listedPolicies()[0], parseJsonText(R"({"type":1,"name":")" + classtype + R"(","severity":")" +
                                               listedPolicies()[0]["severity"].asString() +
                                               R"(","action":"enabled","comment":""})"));

  const HostRun forced = policy("add", R"({"sid":)" + sid(0) + R"(,"action":"alert","comment":"c","force":true})");
  EXPECT_TRUE(succeeded(forced).isNull());
  EXPECT_EQ(occurrences(forced.err, kRestartLine), 1u);
  // The two columns are joined because sql() returns one value: "alert/c" confirms action and
  // comment in a single query.
  EXPECT_EQ(sql("SELECT action || '/' || comment FROM policy_signature WHERE raw_sid = " + sid(0)), "alert/c");
  // Revision 1 came from set and revision 2 from the forced add. The refused add in between must
  // not have used up a number, or this would be 3.
  EXPECT_EQ(sql("SELECT max(sig_rev) FROM modified_signature WHERE sig_sid = " + copySid), "2");
  EXPECT_NE(linesWithSid(world.signatureLines(classtype, "_modified"), copySid).at(0).find("rev:2;"),
            std::string::npos);
}

// With the sensor on, a write restarts the running engine: its job is
// stopped, the firewall programmed, and the job started again.
TEST_F(SignatureWebApiDbTest, WriteRestartsTheEngineOfAnEnabledSensor) {
  const std::map<std::string, std::string> env = enableSensorWithStandIns();
  // The engine job is started before the request so that there is something running to stop.
  // Emptying the log afterwards removes this start from the list that the test compares.
  ASSERT_EQ(runCommand({world.root().path("/sbin/start"), "kivosuricata"}), 0);
  world.root().writeFile("/program.log", "");  // only the request's runs
  const HostRun run = policy("add", R"({"sid":)" + sid(2) + R"(,"action":"drop","comment":""})", 1, env);
  EXPECT_TRUE(succeeded(run).isNull()) << run.err;
  // A logged run is the program's path, a tab, then its arguments. Cutting at the tab keeps the
  // path, and the suffix records whether an iptables run was seen earlier. For the runs stop,
  // iptables, start this gives "/sbin/stop" and "/sbin/start after firewall"; a start ahead of the
  // firewall would lack the suffix and fail the comparison.
  std::vector<std::string> engineJob;
  bool firewall = false;
  for (const std::string& line : world.root().programRuns()) {
    if (line.find("kivosuricata") != std::string::npos) {
      engineJob.push_back(line.substr(0, line.find('\t')) + (firewall ? " after firewall" : ""));
    }
    if (line.rfind(std::string(Paths::kIptables) + "\t", 0) == 0) firewall = true;
  }
  EXPECT_EQ(engineJob, (std::vector<std::string>{"/sbin/stop", "/sbin/start after firewall"})) << run.err;
}

// A disabled sensor is not restarted: the write still succeeds.
TEST_F(SignatureWebApiDbTest, WriteLeavesADisabledSensorAlone) {
  const HostRun run = policy("add", R"({"sid":)" + sid(2) + R"(,"action":"drop","comment":""})");
  EXPECT_TRUE(succeeded(run).isNull()) << run.err;
  // The restart line is logged even though the sensor is off and no job is touched. Counting it in
  // the other tests therefore shows that a restart was asked for, not that an engine was started.
  EXPECT_EQ(occurrences(run.err, kRestartLine), 1u);
  for (const std::string& line : world.root().programRuns()) {
    EXPECT_EQ(line.find("kivosuricata"), std::string::npos) << line;
  }
}

// Follows one filter through its life. The filter lives as a rule of its own in the "_filter"
// file, and the main copy in "_modified" excludes the same address, so the two must be created,
// changed and removed together.
TEST_F(SignatureWebApiDbTest, FilterPolicyAddedUpdatedAndDeleted) {
  const HostRun added = policy("add", R"({"sid":)" + sid(1) + R"(,"action":"drop","comment":"","ip_dst":"198.51.100.2"})");
  EXPECT_TRUE(succeeded(added).isNull());
  EXPECT_EQ(occurrences(added.err, kRestartLine), 1u);
  EXPECT_NE(added.err.find("Add policy for signature " + sid(1) + " with any -> 198.51.100.2 of drop"), std::string::npos);
  // A filter rule has a sid of its own, separate from the original rule and from the main copy. It
  // is read while the filter exists because it is still needed after the delete, to show that the
  // line is gone.
  const std::string filterSid = sql("SELECT filter_sid FROM policy_filter WHERE raw_sid = " + sid(1));
  const std::vector<std::string> filterLines = linesWithSid(world.signatureLines(classtype, "_filter"), filterSid);
  ASSERT_EQ(filterLines.size(), 1u);
  EXPECT_EQ(filterLines[0].rfind("drop ", 0), 0u) << filterLines[0];
  // The filtered address stays inside the rule's own destination side.
  EXPECT_NE(filterLines[0].find(" -> [198.51.100.2,!$HOME_NET] "), std::string::npos) << filterLines[0];
  const std::string mainSid = sql("SELECT sig_sid FROM modified_signature WHERE type = 1 AND raw_sid = " + sid(1));
  EXPECT_NE(linesWithSid(world.signatureLines(classtype, "_modified"), mainSid).at(0).find(",![198.51.100.2]]"),
            std::string::npos);
  EXPECT_EQ(listedPolicy(listedPolicies(), classSids[1], "", "198.51.100.2", true)["action"], "drop");

  // With force over the existing filter: updated and restarted, but the
  // engine configuration is not regenerated ("add" has no apply step).
  const ino_t yamlBefore = takeSnapshot(world.root()).files[world.root().path(Paths::kSuricataConf)].second;
  const HostRun forced =
      policy("add", R"({"sid":)" + sid(1) + R"(,"action":"alert","comment":"","ip_dst":"198.51.100.2","force":true})");
  EXPECT_TRUE(succeeded(forced).isNull());
  EXPECT_EQ(occurrences(forced.err, kRestartLine), 1u);
  EXPECT_EQ(listedPolicy(listedPolicies(), classSids[1], "", "198.51.100.2", true)["action"], "alert");
  EXPECT_EQ(takeSnapshot(world.root()).files[world.root().path(Paths::kSuricataConf)].second, yamlBefore);

  // The delete names the filter by sid and destination alone; the source is left out because it
  // was left out when the filter was added. Without any address the same sid would mean a
  // signature policy.
  const HostRun deleted = policy("delete", R"({"signatures":[{"sid":)" + sid(1) + R"(,"ip_dst":"198.51.100.2"}]})", 2);
  EXPECT_TRUE(succeeded(deleted).isNull());
  // The version 2 delete logs an open side as ANY, while add and the version 1 delete log it as
  // any, so the expected texts differ between the tests.
  EXPECT_NE(deleted.err.find("delete filter policy for signature [" + sid(1) + " (ANY -> 198.51.100.2)]"),
            std::string::npos)
      << deleted.err;
  EXPECT_TRUE(linesWithSid(world.signatureLines(classtype, "_filter"), filterSid).empty());
  // The main copy outlives the filter, but its exclusion has to go. If it stayed, traffic to the
  // address would be matched by neither rule.
  EXPECT_EQ(linesWithSid(world.signatureLines(classtype, "_modified"), mainSid).at(0).find("198.51.100.2"),
            std::string::npos);
  EXPECT_TRUE(listedPolicy(listedPolicies(), classSids[1], "", "198.51.100.2", true).isNull());
}

// A filter whose addresses would make a generated line longer than the
// engine reads is refused like any bad request: 120, a log line naming
// the sid and the length, nothing changed, no restart.
TEST_F(SignatureWebApiDbTest, FilterMakingALineLongerThanTheEngineReadsAnswers120) {
  // The stored rule of sid(1) as long as the longest rule the conversion
  // keeps: its copies carry the filter's addresses besides.
  std::string raw = sql("SELECT convert_from(decode(sig_raw_rule, 'base64'), 'UTF8') FROM signature WHERE sig_sid = " +
                        sid(1));
  // The padding goes right behind the five characters msg:" so that it lands inside the quoted
  // message and the rule stays well formed. It fills the rule up to the limit exactly: with a
  // limit of 1000, a rule of 300 bytes would get 700 x's. The rule must not be longer than the
  // limit beforehand, since the subtraction is unsigned.
  const size_t msg = raw.find("msg:\"");
  ASSERT_NE(msg, std::string::npos) << raw;
  raw.insert(msg + 5, std::string(KIVO::IPS::Utils::RuleParser::kLongestRulesetLine - raw.size(), 'x'));
  // Single quotes are doubled so that the rule text can stand in an SQL string literal.
  std::string literal;
  for (const char c : raw) {
    literal += c == '\'' ? std::string("''") : std::string(1, c);
  }
  // PostgreSQL's encode breaks long base64 text into lines, and translate takes those newlines out
  // again, so that the column holds a single line.
  sql("UPDATE signature SET sig_raw_rule = translate(encode(convert_to('" + literal +
      "', 'UTF8'), 'base64'), E'\\n', '') WHERE sig_sid = " + sid(1) + " RETURNING 1");
  // Taken after the stored rule has been lengthened, so that the preparation itself does not count
  // as a change made by the request.
  const Snapshot before = takeSnapshot(world.root());

  const HostRun run =
      policy("add", R"({"sid":)" + sid(1) + R"(,"action":"drop","comment":"","ip_src":"10.0.0.1","ip_dst":"192.168.9.9"})");
  // The host's exit status and the answer's error code are separate: status 1 goes with an error
  // answer on standard output, while the code inside that answer says what went wrong.
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(run.code(), 120) << run.out << run.err;
  EXPECT_NE(run.err.find("Rule line longer than the engine loads"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" bytes, longer than the engine loads (8191)"), std::string::npos) << run.err;
  EXPECT_EQ(occurrences(run.err, kRestartLine), 0u);
  EXPECT_EQ(before.differences(takeSnapshot(world.root())), "");
  EXPECT_EQ(sql("SELECT count(*) FROM policy_filter WHERE raw_sid = " + sid(1)), "0");
}

// A step that fails after the work answers the error, not the success that
// the work earned: the answer is set once, last.
TEST_F(SignatureWebApiDbTest, AddAnswersTheFailureOfItsLastStep) {
  // The settings file is needed only after the policy has been stored, so taking it away makes a
  // late step fail and leaves the earlier ones done. The order is visible below: the policy row is
  // there, the restart line is not.
  std::filesystem::remove(world.root().path(Paths::kSignatureConf));
  const HostRun run = policy("add", R"({"sid":)" + sid(0) + R"(,"action":"drop","comment":""})");
  EXPECT_EQ(run.code(), 117) << run.out;
  EXPECT_NE(run.err.find("Get Exception signature.conf doesn't exist"), std::string::npos) << run.err;
  // Nothing is rolled back: the policy stays, the engine is not restarted.
  EXPECT_EQ(sql("SELECT action FROM policy_signature WHERE raw_sid = " + sid(0)), "drop");
  EXPECT_EQ(occurrences(run.err, kRestartLine), 0u);
}

// ---- update ----------------------------------------------------------------------

TEST_F(SignatureWebApiDbTest, UpdateReplacesPoliciesAndRestartsWhenTheStoredActionChanges) {
  succeeded(policy("add", R"({"sid":)" + sid(0) + R"(,"action":"drop","comment":"a"})"));
  // Adds the braces, so that the requests below can be put together from fragments. The fragment
  // in same names one sid as both old and new, which is how a policy is changed in place.
  const auto update = [this](const std::string& fields) { return policy("update", "{" + fields + "}"); };
  const std::string same = R"("old_sid":)" + sid(0) + R"(,"sid":)" + sid(0);

  // The comment alone: stored, no restart.
  HostRun run = update(same + R"(,"old_action":"drop","action":"drop","comment":"b")");
  EXPECT_TRUE(succeeded(run).isNull());
  EXPECT_EQ(occurrences(run.err, kRestartLine), 0u);
  EXPECT_EQ(listedPolicy(listedPolicies(), classSids[0])["comment"], "b");
  // A stale "old_action" equal to the new action does not hide a change of
  // the stored one...
  run = update(same + R"(,"old_action":"alert","action":"alert","comment":"b")");
  // The stored action decides, not the caller's claim. It is drop here, the request claims alert
  // and asks for alert, and the real change from drop to alert restarts the engine. In the next
  // request the stored action is already alert, so a claimed drop changes nothing and no restart
  // follows.
  EXPECT_EQ(occurrences(run.err, kRestartLine), 1u) << run.err;
  // ...and one that differs does not cause a restart for nothing.
  run = update(same + R"(,"old_action":"drop","action":"alert","comment":"c")");
  EXPECT_EQ(occurrences(run.err, kRestartLine), 0u) << run.err;

  // Signature policy to filter policy of the same sid.
  run = update(same + R"(,"old_action":"alert","action":"drop","ip_dst":"10.0.0.9","comment":"")");
  EXPECT_TRUE(succeeded(run).isNull());
  EXPECT_EQ(occurrences(run.err, kRestartLine), 1u);
  Json::Value list = listedPolicies();
  EXPECT_TRUE(listedPolicy(list, classSids[0]).isNull());
  EXPECT_EQ(listedPolicy(list, classSids[0], "", "10.0.0.9", true)["action"], "drop");

  // Filter to filter onto an existing one: only with force.
  succeeded(policy("add", R"({"sid":)" + sid(0) + R"(,"action":"alert","comment":"","ip_dst":"10.0.0.8"})"));
  const std::string fromNine = same + R"(,"old_ip_dst":"10.0.0.9","action":"disabled","ip_dst":"10.0.0.8","comment":"")";
  run = update(fromNine);
  EXPECT_EQ(succeeded(run), parseJsonText(R"({"need_force":true})"));
  EXPECT_EQ(occurrences(run.err, kRestartLine), 0u);
  list = listedPolicies();
  EXPECT_EQ(listedPolicy(list, classSids[0], "", "10.0.0.9", true)["action"], "drop");
  EXPECT_EQ(listedPolicy(list, classSids[0], "", "10.0.0.8", true)["action"], "alert");
  run = update(fromNine + R"(,"force":true)");
  EXPECT_TRUE(succeeded(run).isNull());
  list = listedPolicies();
  EXPECT_TRUE(listedPolicy(list, classSids[0], "", "10.0.0.9", true).isNull());
  EXPECT_EQ(listedPolicy(list, classSids[0], "", "10.0.0.8", true)["action"], "disabled");

  // Filter back to a signature policy; "old_class_name" alone does not make
  // it a class update.
  run = update(R"("old_class_name":")" + classtype + R"(",)" + same +
               R"(,"old_ip_dst":"10.0.0.8","action":"alert","comment":"back")");
  EXPECT_TRUE(succeeded(run).isNull());
  list = listedPolicies();
  EXPECT_TRUE(listedPolicy(list, classSids[0], "", "10.0.0.8", true).isNull());
  EXPECT_EQ(listedPolicy(list, classSids[0])["comment"], "back");

  // The class branch regenerates the engine configuration.
  run = update(R"("old_class_name":")" + classtype + R"(","class_name":")" + classtype +
               R"(","old_action":"enabled","action":"disabled","comment":"off")");
  EXPECT_TRUE(succeeded(run).isNull());
  EXPECT_EQ(occurrences(run.err, kRestartLine), 1u);
  // The row was not made by this request: the first add had pinned the class as enabled. The class
  // update changes that row in place, and the query has no condition because there is just one.
  EXPECT_EQ(sql("SELECT action || '/' || comment FROM policy_class"), "disabled/off");
  EXPECT_EQ(world.root().readFile(Paths::kSuricataConf).find(" - " + classtype + "\n"), std::string::npos);
}

// ---- delete ----------------------------------------------------------------------

TEST_F(SignatureWebApiDbTest, DeleteVersionOneRemovesOnePolicy) {
  succeeded(policy("add", R"({"sid":)" + sid(0) + R"(,"action":"drop","comment":""})"));
  succeeded(policy("add", R"({"sid":)" + sid(1) + R"(,"action":"drop","comment":"","ip_src":"10.0.0.1"})"));
  // Both adds belong to the same classtype and so share one pinned class policy. The count must be
  // 1 for the next step, which removes that row and leaves the signature policy alone.
  ASSERT_EQ(sql("SELECT count(*) FROM policy_class"), "1");

  // With a class name, only the class policy goes.
  HostRun run = policy("delete", R"({"class_name":")" + classtype + R"(","sid":)" + sid(0) + "}");
  EXPECT_TRUE(succeeded(run).isNull());
  EXPECT_EQ(occurrences(run.err, kRestartLine), 1u);
  EXPECT_EQ(sql("SELECT count(*) FROM policy_class"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM policy_signature"), "1");

  // Read before the delete, while the policy is still there. The copy is expected to stay in the
  // rule file afterwards, and its line is looked up by this sid.
  const std::string copySid = sql("SELECT sig_sid FROM modified_signature WHERE type = 1 AND raw_sid = " + sid(0));
  run = policy("delete", R"({"sid":)" + sid(0) + "}");
  EXPECT_TRUE(succeeded(run).isNull());
  EXPECT_NE(run.err.find("delete signature policy for signature [" + sid(0) + "]"), std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM policy_signature"), "0");
  // The copy falls back to the ruleset's own action.
  EXPECT_NE(linesWithSid(world.signatureLines(classtype, "_modified"), copySid).at(0).rfind("drop ", 0), 0u);

  run = policy("delete", R"({"sid":)" + sid(1) + R"(,"ip_src":"10.0.0.1"})");
  EXPECT_TRUE(succeeded(run).isNull());
  EXPECT_NE(run.err.find("delete filter policy for signature [" + sid(1) + "] with [10.0.0.1 -> any]"),
            std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM policy_filter"), "0");
}

// Shows that a version 2 delete either takes effect as a whole or not at all. Two requests share
// the same classes part: the first has one bad element at its very end, the second is correct.
TEST_F(SignatureWebApiDbTest, DeleteVersionTwoChecksEveryElementBeforeTheFirstDeletion) {
  succeeded(policy("add", R"({"sid":)" + sid(0) + R"(,"action":"drop","comment":""})"));
  succeeded(policy("add", R"({"sid":)" + sid(1) + R"(,"action":"drop","comment":"","ip_src":"10.0.0.1"})"));
  const Snapshot before = takeSnapshot(world.root());

  const std::string classes = R"("classes":[{"class_name":")" + classtype + R"("}])";
  // The class and the first signature could be deleted; the last element has its sid as a string.
  // Working through the list while checking it would have removed two policies before reaching the
  // error, and the snapshot would differ.
  HostRun run = policy("delete", "{" + classes + R"(,"signatures":[{"sid":)" + sid(0) + R"(},{"sid":"1"}]})", 2);
  EXPECT_EQ(run.code(), 120);
  EXPECT_NE(run.err.find("Get Parameter Exeception Failed to delete signature policy for {"), std::string::npos)
      << run.err;
  EXPECT_EQ(before.differences(takeSnapshot(world.root())), "");

  run = policy("delete",
               "{" + classes + R"(,"signatures":[{"sid":)" + sid(0) + R"(},{"sid":)" + sid(1) +
                   R"(,"ip_src":"10.0.0.1"}]})",
               2);
  EXPECT_TRUE(succeeded(run).isNull());
  // Three policies of three kinds are deleted, yet one restart is asked for, after the last of
  // them.
  EXPECT_EQ(occurrences(run.err, kRestartLine), 1u);
  EXPECT_NE(run.err.find("Delete class policy for class [" + classtype + "]"), std::string::npos);
  EXPECT_NE(run.err.find("delete filter policy for signature [" + sid(1) + " (10.0.0.1 -> ANY)]"), std::string::npos);
  // An empty array is expected, not null: the two are different values to the JSON library and to
  // a client that loops over the list.
  EXPECT_EQ(listedPolicies(), Json::Value(Json::arrayValue));
}

// ---- Bad input -----------------------------------------------------------------------

// Every refused request answers its code and changes no row, no rule file
// and no settings file; the host never sees an exception.
TEST_F(SignatureWebApiDbTest, BadRequestsAnswer120AndChangeNothing) {
  succeeded(policy("add", R"({"sid":)" + sid(0) + R"(,"action":"drop","comment":""})"));
  succeeded(policy("add", R"({"sid":)" + sid(1) + R"(,"action":"alert","comment":"","ip_src":"10.0.0.1"})"));
  succeeded(policy("set", R"({"policy":[{"class_name":")" + classtype + R"(","action":"","signatures":[{"sid":)" +
                              sid(2) + R"(,"action":"disabled"}]}]})"));
  const Snapshot before = takeSnapshot(world.root());

  // The last of these is a real sid, but of another classtype. The set case that uses it shows
  // that a sid must belong to the class it is listed under, not merely exist.
  const std::string s0 = sid(0), s1 = sid(1), s3 = sid(3), other = std::to_string(otherSid);
  const std::string addBase = R"("action":"drop","comment":"")";
  // One character above the longest comment allowed; CommentsAreStoredAsGiven stores one of
  // exactly 150 bytes.
  const std::string longComment(151, 'c');
  // Builds a set request with one class entry. An empty klass means the fixture's classtype, so
  // most cases name just the signatures, and a case about the class or its action fills in the
  // later arguments.
  const auto setOf = [this](const std::string& signatures, const std::string& klass = "",
                            const std::string& action = "") {
    return R"({"policy":[{"class_name":")" + (klass.empty() ? classtype : klass) + R"(","action":")" + action +
           R"(","signatures":[)" + signatures + "]}]}";
  };
  const struct {
    const char* method;
    int version;
    std::string params;
  } cases[] = {
      // add: each parameter absent, of the wrong type, out of range or unsafe.
      {"add", 1, "{" + addBase + "}"},
      {"add", 1, R"({"sid":"x",)" + addBase + "}"},
      {"add", 1, R"({"sid":1.5,)" + addBase + "}"},
      {"add", 1, R"({"sid":true,)" + addBase + "}"},
      {"add", 1, R"({"sid":0,)" + addBase + "}"},
      {"add", 1, R"({"sid":-7,)" + addBase + "}"},
      {"add", 1, R"({"sid":4294967296,)" + addBase + "}"},
      {"add", 1, R"({"sid":3999999,)" + addBase + "}"},
      {"add", 1, R"({"sid":)" + s3 + R"(,"comment":""})"},
      {"add", 1, R"({"sid":)" + s3 + R"(,"action":5,"comment":""})"},
      {"add", 1, R"({"sid":)" + s3 + R"(,"action":"foo","comment":""})"},
      {"add", 1, R"({"sid":)" + s3 + R"(,"action":"Drop","comment":""})"},
      {"add", 1, R"({"sid":)" + s3 + R"(,"action":"drop; sid:1","comment":""})"},
      {"add", 1, R"({"sid":)" + s3 + R"(,"action":"drop"})"},
      {"add", 1, R"({"sid":)" + s3 + R"(,"action":"drop","comment":")" + longComment + "\"}"},
      {"add", 1, R"({"sid":)" + s3 + R"(,"action":"drop","comment":"two\nlines"})"},
      {"add", 1, R"({"sid":)" + s3 + R"(,"action":"drop","comment":"bell\u0007"})"},
      {"add", 1, R"({"sid":)" + s3 + R"(,"action":"drop","comment":7})"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"(,"ip_src":"1.2.3.4 any"})"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"(,"ip_src":"1.2.3.4;"})"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"j(,"ip_src":"1.2.3.4)"})j"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"(,"ip_src":"1.2.3.4\n"})"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"(,"ip_src":"256.0.0.1"})"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"(,"ip_src":"0.0.0.0"})"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"j(,"ip_src":"$(reboot)"})j"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"(,"ip_src":"10.0.0.1'"})"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"(,"ip_src":"10.0.0.1\\"})"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"(,"ip_src":167772161})"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"(,"ip_dst":"any"})"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"(,"ip_dst":"[10.0.0.1,10.0.0.2]"})"},
      {"add", 1, R"({"sid":)" + s3 + "," + addBase + R"(,"force":"yes"})"},
      // set: the shape, the vocabulary, classtypes and sids of the database.
      {"set", 1, "{}"},
      {"set", 1, R"({"policy":{}})"},
      {"set", 1, R"({"policy":["x"]})"},
      {"set", 1, setOf(R"({"sid":)" + s3 + R"(,"action":"drop"})", "no-such-class")},
      {"set", 1, setOf(R"({"sid":)" + s3 + R"(,"action":"drop"})", "../../etc")},
      {"set", 1, setOf(R"({"sid":)" + s3 + R"(,"action":"drop"})", "a';DROP TABLE signature;--")},
      {"set", 1, setOf(R"({"sid":)" + other + R"(,"action":"drop"})")},
      {"set", 1, setOf(R"({"sid":)" + s3 + R"(,"action":"drop"},{"sid":3999999,"action":"drop"})")},
      {"set", 1, setOf(R"({"sid":")" + s3 + R"(","action":"drop"})")},
      {"set", 1, setOf(R"({"sid":)" + s3 + R"(,"action":"pass"})")},
      {"set", 1, setOf(R"({"sid":)" + s3 + R"(,"action":"drop"},{"sid":)" + s3 + R"(,"action":"alert"})")},
      {"set", 1, setOf("", "", "enable")},
      {"set", 1, R"({"policy":[{"class_name":")" + classtype + R"(","action":""}]})"},
      // update: the old policy must exist; new values as for add.
      {"update", 1, R"({"old_sid":)" + s3 + R"(,"sid":)" + s3 + R"(,"action":"drop","comment":""})"},
      {"update", 1, R"({"old_sid":)" + s1 + R"(,"sid":)" + s1 + R"(,"action":"drop","comment":""})"},
      {"update", 1, R"({"old_sid":)" + s0 + R"(,"sid":)" + s3 + R"(,"action":"drop","comment":""})"},
      {"update", 1, R"({"old_sid":)" + s0 + R"(,"sid":)" + s0 + R"(,"comment":""})"},
      {"update", 1, R"({"old_sid":)" + s0 + R"(,"sid":)" + s0 + R"(,"action":"foo","comment":""})"},
      {"update", 1, R"({"old_sid":)" + s0 + R"(,"sid":)" + s0 + R"(,"action":"drop","comment":")" + longComment +
                        "\"}"},
      {"update", 1, R"({"old_sid":)" + s0 + R"(,"sid":)" + s0 + R"(,"action":"drop","comment":"","ip_dst":"1.2.3"})"},
      {"update", 1, R"({"old_sid":)" + s1 + R"(,"old_ip_src":"10.0.0.1 ","sid":)" + s1 +
                        R"(,"action":"drop","comment":""})"},
      {"update", 1, R"({"old_sid":)" + s0 + R"(,"sid":)" + s0 + R"(,"action":"drop","comment":"","force":"true"})"},
      {"update", 1, R"({"old_sid":"x","sid":)" + s0 + R"(,"action":"drop","comment":""})"},
      {"update", 1, R"({"old_class_name":")" + classtype + R"(","class_name":"no-such-class","action":"disabled",)"
                    R"("comment":""})"},
      {"update", 1, R"({"old_class_name":")" + classtype + R"(","class_name":")" + classtype +
                        R"(","action":"alert","comment":""})"},
      {"update", 1, R"({"old_class_name":")" + classtype + R"(","class_name":"x;y","action":"disabled","comment":""})"},
      // delete: what it names must exist.
      {"delete", 1, R"({"sid":)" + s3 + "}"},
      {"delete", 1, R"({"sid":)" + s0 + R"(,"ip_src":"10.0.0.1"})"},
      {"delete", 1, R"({"sid":)" + s1 + R"(,"ip_src":"10.0.0.1;"})"},
      {"delete", 1, R"({"sid":")" + s0 + "\"}"},
      {"delete", 1, "{}"},
      {"delete", 1, R"({"class_name":"no-such-class"})"},
      {"delete", 1, R"({"class_name":"a b"})"},
      // delete version 2: every element.
      {"delete", 2, R"({"classes":"x"})"},
      {"delete", 2, R"({"classes":[{"class_name":5}]})"},
      {"delete", 2, R"({"classes":[{"class_name":"no-such-class"}]})"},
      {"delete", 2, R"({"classes":[{"class_name":")" + classtype + R"("},"x"]})"},
      {"delete", 2, R"({"signatures":[{"sid":)" + s0 + R"(},{"sid":)" + s0 + "}]}"},
      {"delete", 2, R"({"signatures":[{"sid":)" + s0 + R"(},{"sid":)" + s3 + "}]}"},
      {"delete", 2, R"({"signatures":[{"sid":)" + s1 + R"(,"ip_src":"10.0.0.1 any"}]})"},
      {"delete", 2, R"({"signatures":[{"sid":)" + s1 + R"(,"ip_src":7}]})"},
      {"delete", 2, R"({"signatures":[{"ip_src":"10.0.0.1"}]})"},
  };
  // One snapshot serves the whole table, since no case may change anything. A case that did would
  // make the cases after it fail as well, so the first failing trace is the one to look at.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " v" + std::to_string(c.version) + " " + c.params);
    const HostRun run = policy(c.method, c.params, c.version);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.code(), 120) << run.out << run.err;
    // The host writes this text when an exception leaves a handler. The answer code alone would
    // not tell a checked refusal from a failure that the host had to catch.
    EXPECT_EQ(run.err.find("kivowebapi: handler"), std::string::npos) << run.err;
    EXPECT_EQ(occurrences(run.err, kRestartLine), 0u);
    EXPECT_EQ(before.differences(takeSnapshot(world.root())), "");
  }
}

// A request beyond the size or depth bound answers 120 before the update
// lock is looked at (here another process holds it: 410 would mean the
// request got that far), changes nothing, and its log lines stay short.
TEST_F(SignatureWebApiDbTest, OversizedOrDeepRequestsAnswer120BeforeTheLock) {
  const Snapshot before = takeSnapshot(world.root());
  std::string signatures;
  const std::string entry = R"({"sid":)" + sid(0) + R"(,"action":"drop"})";
  // 5u << 20 is 5242880 bytes, or 5 MiB. The loop stops at the first length that reaches it, and
  // the commas and the surrounding request make the text a little longer still. The entries are
  // identical, which does not matter because the size is judged before the content.
  while (signatures.size() < (5u << 20)) {
    signatures += (signatures.empty() ? "" : ",") + entry;
  }
  const std::string oversized =
      R"({"policy":[{"class_name":")" + classtype + R"(","action":"","signatures":[)" + signatures + "]}]}";
  // nested(3) gives [[[]]], so the argument is the number of arrays inside each other. Together
  // with the object around it, the request is a little deeper than the number says.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const struct {
    const char* name;
    const char* method;
    std::string params;
    const char* logged;
  } cases[] = {
      {"set nested 500 deep", "set", R"({"policy":)" + nested(500) + "}", "Refused request: nested deeper than"},
      {"add with a parameter nested 40 deep", "add",
       R"({"sid":)" + sid(0) + R"(,"action":"drop","comment":"","x":)" + nested(40) + "}",
       "Refused request: nested deeper than"},
  };
  // Held until the end of the test, so that it also covers the direct call of the handler further
  // down.
  LockHolder holder(lockPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is put together as text and passed to the host as its input, around the helpers
    // that take parameters for the policy API.
    const std::string request = R"({"api":")" + std::string(kPolicyApi) + R"(","version":1,"method":")" + c.method +
                                R"(","params":)" + c.params + "}";
    const HostRun run = runHost({"--plugin", SIGNATURE_WEBAPI_PLUGIN, "--log-stderr", "--request", "-"}, request);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.code(), 120) << run.out;
    // The log is cut to 2000 characters in failure messages, because a log that repeats a huge
    // request would bury the report.
    EXPECT_NE(run.err.find(c.logged), std::string::npos) << run.err.substr(0, 2000);
    EXPECT_LT(run.err.size(), 64u * 1024) << "log lines are bounded";
    EXPECT_EQ(before.differences(takeSnapshot(world.root())), "");
  }

  // A request larger than the bound goes no further than the host, which
  // reads no more of it than the bound; a host that hands it on anyway
  // (here: the entry called directly) meets the plug-in's own bound, before
  // the lock.
  const std::string request =
      R"({"api":")" + std::string(kPolicyApi) + R"(","version":1,"method":"set","params":)" + oversized + "}";
  const HostRun run = runHost({"--plugin", SIGNATURE_WEBAPI_PLUGIN, "--log-stderr", "--request", "-"}, request);
  // Here the host itself refuses: status 2 and no answer line at all, in contrast to status 1 with
  // an error answer when the plug-in refuses.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("the request is larger than"), std::string::npos) << run.err.substr(0, 2000);
  EXPECT_EQ(before.differences(takeSnapshot(world.root())), "");

  // Loads the plug-in into the test process to get past the host's own bound. RTLD_NOW makes an
  // unresolved symbol fail here instead of in the middle of the call, and RTLD_LOCAL keeps the
  // plug-in's symbols from being used to resolve those of libraries loaded later.
  void* plugin = dlopen(SIGNATURE_WEBAPI_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  const auto getTable = reinterpret_cast<KIVO::GetAPITableFunction>(dlsym(plugin, KIVO::kGetAPITableSymbol));
  ASSERT_NE(getTable, nullptr);
  const KIVO::APIEntry* set = KIVO::FindAPIEntry(getTable(), kPolicyApi, 1, "set");
  ASSERT_NE(set, nullptr);
  // Has to exist before the handler runs: the call happens in this process, so there is no
  // standard error of a host run to search.
  LogCapture log;
  KIVO::APIRequest direct(parseJsonText(oversized));
  KIVO::APIResponse response;
  set->handler(&direct, &response);
  EXPECT_FALSE(response.IsSuccess());
  // The lock is still held by the holder, so 120 and not 410 shows that the size is checked before
  // the lock is tried.
  EXPECT_EQ(response.GetErrorCode(), 120);
  // The comma expression prints the captured log and then streams an empty string. It is evaluated
  // only when the expectation fails, so a passing run stays quiet.
  EXPECT_TRUE(log.contains("Refused request: larger than")) << (log.dump(), "");
  EXPECT_EQ(before.differences(takeSnapshot(world.root())), "");
}

// Quotes, backslashes and rule syntax in a comment are text: stored and
// listed as given, never reaching rule lines or SQL as code.
TEST_F(SignatureWebApiDbTest, CommentsAreStoredAsGiven) {
  // After the C++ escapes the text holds a backslash followed by a double quote, and ends in a
  // two-byte UTF-8 letter. It is put into a JSON value, not into request text, so that the JSON
  // library does the escaping.
  const std::string comment = "it's \\\" ; ) $(id) `id` | & \xc3\xa9";
  Json::Value params(Json::objectValue);
  params["sid"] = classSids[0];
  params["action"] = "drop";
  params["comment"] = comment;
  succeeded(policyValue("add", params));
  EXPECT_EQ(listedPolicy(listedPolicies(), classSids[0])["comment"].asString(), comment);
  // 148 x's and one letter of two bytes make 150 bytes, the longest length accepted; 151 is
  // refused in BadRequestsAnswer120AndChangeNothing.
  params["comment"] = std::string(148, 'x') + "\xc3\xa9";  // 150 bytes
  // The policy from the first add exists, so without force the answer would be need_force, a
  // success that stores nothing.
  params["force"] = true;
  succeeded(policyValue("add", params));
}

// ---- Outside failures ----------------------------------------------------------------

TEST_F(SignatureWebApiDbTest, DatabaseDownAnswersWithoutAnyChange) {
  succeeded(policy("add", R"({"sid":)" + sid(0) + R"(,"action":"drop","comment":""})"));
  const Snapshot before = takeSnapshot(world.root());
  // PGHOST is read by PostgreSQL's client library, which takes a value that begins with a slash as
  // the directory of a Unix socket. No server listens there, so connecting fails. The setting is
  // passed to the host runs alone, which leaves the test's own connection usable for the
  // snapshots.
  const std::map<std::string, std::string> down{{"PGHOST", world.root().path("/no-server")}};
  // With no database the requests answer 117, except set, which has a code of its own, 403. The
  // parameters are valid, so the failure cannot come from checking them.
  const struct {
    const char* api;
    int version;
    const char* method;
    std::string params;
    int code;
  } cases[] = {
      {kPolicyApi, 1, "set",
       R"({"policy":[{"class_name":")" + classtype + R"(","action":"disabled","signatures":[]}]})", 403},
      {kPolicyApi, 1, "add", R"({"sid":)" + sid(1) + R"(,"action":"drop","comment":""})", 117},
      {kPolicyApi, 1, "update", R"({"old_sid":)" + sid(0) + R"(,"sid":)" + sid(0) + R"(,"action":"alert","comment":""})",
       117},
      {kPolicyApi, 1, "delete", R"({"sid":)" + sid(0) + "}", 117},
      {kPolicyApi, 2, "delete", R"({"signatures":[{"sid":)" + sid(0) + "}]}", 117},
      {kPolicyApi, 1, "list", "{}", 117},
      {"KIVO.ZEB.Signature", 1, "list", "{}", 117},
      {"KIVO.ZEB.Signature.Rule", 1, "list", R"({"name":")" + classtype + "\"}", 117},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api) + " " + c.method);
    const HostRun run = callSignatureApi(c.api, c.version, c.method, parseJsonText(c.params), down);
    EXPECT_EQ(run.code(), c.code) << run.out << run.err;
    EXPECT_EQ(run.err.find("kivowebapi: handler"), std::string::npos) << run.err;
  }
  EXPECT_EQ(before.differences(takeSnapshot(world.root())), "");
  // The writes prepared the lock before they failed, so this shows that a database failure does
  // not leave it taken.
  EXPECT_TRUE(lockIsFree(lockPath()));
}

// Takes away or damages one input file after another in the same test. Each step puts back or
// removes what it changed before the next one starts, so a failure points at one file; the order
// of the steps and the restores belong together.
TEST_F(SignatureWebApiDbTest, MissingOrMalformedListsAndSettings) {
  const std::string classification = world.root().readFile(Paths::kClassificationConfig);
  const std::string setRequest = R"({"policy":[{"class_name":")" + classtype + R"(","action":"","signatures":[{"sid":)" +
                                 sid(0) + R"(,"action":"drop"}]}]})";

  // Without the classification list nothing can be listed or written.
  std::filesystem::remove(world.root().path(Paths::kClassificationConfig));
  // Taken after the list has been removed, so that the missing file is part of the expected state
  // and only changes made by the requests count.
  const Snapshot withoutList = takeSnapshot(world.root());
  HostRun run = callSignatureApi("KIVO.ZEB.Signature.Classification", 1, "list");
  EXPECT_EQ(run.code(), 117) << run.out;
  // In this failure the error has no "data" member at all, while the refusals in the listing tests
  // above carry one that is null. Looking at the value alone would not show the difference, since
  // a missing member also reads as null.
  EXPECT_FALSE(run.answer["error"].isMember("data"));
  EXPECT_EQ(callSignatureApi("KIVO.ZEB.Signature", 1, "list").code(), 117);
  for (const char* method : {"set", "delete"}) {
    run = method == std::string("set") ? policy("set", setRequest)
                                       : policy("delete", R"({"class_name":")" + classtype + "\"}");
    EXPECT_EQ(run.code(), 117) << method << run.out;
    EXPECT_NE(run.err.find("Failed to apply suricata config"), std::string::npos) << run.err;
    EXPECT_EQ(withoutList.differences(takeSnapshot(world.root())), "") << method;
  }

  // A list of comments alone gives the "others" entry alone; a line that
  // cannot be read (garbage, a priority that is no number) fails the list
  // instead of dropping its classtype.
  world.root().writeFile(Paths::kClassificationConfig, "# config classification: x,X,1\n\n");
  run = callSignatureApi("KIVO.ZEB.Signature.Classification", 1, "list");
  EXPECT_EQ(succeeded(run)["signatures"], parseJsonText(R"([{"name":"others","description":"Others","severity":3}])"));
  // The first text has no readable line. The second is the complete valid list with one bad line
  // at its end, whose priority is the word high; it shows that a single bad line fails the list
  // even when the rest could be read.
  for (const std::string& bad : {std::string("config classification: ;;;\n\x01\x02\nrm -rf /\n"),
                                 classification + "config classification: odd,Odd,high\n"}) {
    world.root().writeFile(Paths::kClassificationConfig, bad);
    run = callSignatureApi("KIVO.ZEB.Signature.Classification", 1, "list");
    EXPECT_EQ(run.code(), 117) << run.out;
    EXPECT_FALSE(run.answer["error"].isMember("data"));
  }
  world.root().writeFile(Paths::kClassificationConfig, classification);

  // Malformed custom actions are no actions: the listing still answers.
  world.root().writeFile(Paths::kCustomSignatureJson, "{\"2000001\": ");
  run = callSignatureApi("KIVO.ZEB.Signature.Classification", 1, "list");
  // The size equals the number of classtypes, so the broken file with custom actions cost the
  // listing none of its entries.
  EXPECT_EQ(succeeded(run)["signatures"].size(), world.classes().size());
  std::filesystem::remove(world.root().path(Paths::kCustomSignatureJson));

  // Without the configuration template a write that must regenerate the
  // configuration changes nothing.
  const std::string templateText = world.root().readFile(Paths::kSuricataTemplate);
  std::filesystem::remove(world.root().path(Paths::kSuricataTemplate));
  const Snapshot withoutTemplate = takeSnapshot(world.root());
  EXPECT_EQ(policy("set", setRequest).code(), 117);
  EXPECT_EQ(withoutTemplate.differences(takeSnapshot(world.root())), "");
  world.root().writeFile(Paths::kSuricataTemplate, templateText);
  // The same request succeeds once the template is back, which shows that the 117 above came from
  // the missing template and not from the request.
  EXPECT_TRUE(policy("set", setRequest).success());
}

// Whatever the plug-in or the programs it starts print, standard output
// carries the answer line alone.
TEST_F(SignatureWebApiDbTest, StandardOutputCarriesOnlyTheAnswer) {
  world.root().installProgram("/bin/mv", "echo mv-noise; exec /bin/mv \"$@\"");
  const HostRun run = policy("set", R"({"policy":[{"class_name":")" + classtype +
                                        R"(","action":"","signatures":[{"sid":)" + sid(0) + R"(,"action":"drop"}]}]})");
  EXPECT_EQ(run.out, "{\"data\":null,\"success\":true}\n");
  EXPECT_NE(run.err.find("mv-noise"), std::string::npos) << "the rule files were moved into place";
}

}  // namespace
