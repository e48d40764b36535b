/*
 * Exercises the conversion of a ruleset into one signature file per classtype, first step by step
 * and then as a whole. Each test plants its input under a ScratchRoot, runs a RuleConvertor on it,
 * and compares the files left behind, the captured messages and the recorded program runs. Custom
 * actions are read when the convertor is constructed, so they have to be written before it. The
 * step tests feed hand-made lists and records to single methods, while the tests at the end run
 * the full chain on real rulesets and derive the expected files from a separate parse of the same
 * input.
 */
#include "ruleset/rule_convertor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "ruleset/rule_parser.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"

namespace {

namespace fs = std::filesystem;
using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;

constexpr char kEngineDir[] = "/var/packages/Ormsgard/target/etc/rules/suricata";
constexpr char kRulesetDir[] = "/var/packages/Ormsgard/target/etc/rules/suricata/rules";
constexpr char kSignatureDir[] = "/var/packages/Ormsgard/target/etc/rules/suricata/signatures";
constexpr char kClassificationConfig[] = "/var/packages/Ormsgard/target/etc/rules/suricata/classification.config";
constexpr char kCustomSignatureJson[] = "/var/db/kivozeb-database/custom_signature.json";
// touchSignatureFile creates a file with each of these suffixes beside the classtype file. Writing
// rules does not create them, and a conversion leaves them empty.
constexpr const char* kCompanions[] = {"_modified", "_filter", "_addition"};
// Classtypes that must never become a path of their own.
constexpr const char* kUnsafeClasstypes[] = {"../x", "a/b", "..", ".", "", " trojan-activity", "../../../../../../tmp/x"};

// Gives the path as the program names it. The read, write and exists helpers of ScratchRoot take
// this form, while root.path() gives the real place on disk that logs and program arguments show.
std::string signaturePath(const std::string& name) { return std::string(kSignatureDir) + "/" + name; }

// A ruleset line as the vendor ships it. `pad` lengthens the msg.
std::string rulesetLine(const std::string& sid, const std::string& classtype, const std::string& severity,
                        const std::string& pad = "") {
  // The line begins with the word alert and a blank, and other tests count on that: "drop" +
  // line.substr(5) keeps the blank at offset 5 and gives a line that begins with "drop tcp".
  return "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 (msg:\"ET TEST rule " + sid + pad +
         "\"; flow:established,to_server; classtype:" + classtype + "; sid:" + sid +
         "; rev:3; metadata:created_at 2020_01_01, signature_severity " + severity + ", updated_at 2021_01_01;)";
}

// Fills a record by hand instead of parsing a line, so that state and action can be set apart from
// each other, as in state 1 together with RULES_ACTION_DISABLED.
_rule_info record(const std::string& sid, const std::string& classtype, const std::string& raw, int state,
                  RULES_ACTION action) {
  _rule_info rule;
  rule.sid = sid;
  rule.classtype = classtype;
  rule.raw_rule = raw;
  rule.state = state;
  rule.action = action;
  return rule;
}

// The sid of a rule line: the digits of its "; sid:" option ("" if none).
std::string sidOf(const std::string& line) {
  const size_t option = line.find("; sid:");
  if (option == std::string::npos) {
    return "";
  }
  // Skips the six characters of "; sid:". From "; sid:2000001; rev:3;" the digits up to the next
  // semicolon give 2000001. A sid that is the first option in the brackets has no "; " before it
  // and is not found.
  const size_t start = option + 6;
  const size_t end = line.find_first_not_of("0123456789", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Splits at newlines without keeping them. A last line without a newline still counts, and an
// empty text gives no lines, so the size equals the number of rules written.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

// Every regular file under `dir`, by path relative to it, with its content.
std::map<std::string, std::string> readTree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    // For an empty file this sets the fail bit of content, since no character is inserted, but
    // str() still gives the empty string the companion checks expect.
    content << in.rdbuf();
    files[fs::relative(entry.path(), dir).string()] = content.str();
  }
  return files;
}

// Every path under the scratch root except the program log.
std::set<std::string> allPaths(const ScratchRoot& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root.root())) {
    if (entry.path().filename() != "program.log") {
      paths.insert(entry.path().string());
    }
  }
  return paths;
}

// The conversion pipeline as the signature settings run it.
bool convertAll(RuleConvertor& convertor) {
  std::vector<ClassificationInfo> list;
  // The order matters. Rules are appended to their files, so the old folder has to go before
  // anything is written, and touchSignatureFile needs the list that the reader has just filled.
  // The && chain stops at the first step that returns false, and the later steps are then not run.
  return convertor.removeAllSignatureFile() && convertor.createSignatureDir() &&
         convertor.readClassificationFileAndGetInfo(list) && convertor.touchSignatureFile(list) &&
         convertor.convertRulesetToSignature();
}

std::vector<std::string> namesOf(const std::vector<ClassificationInfo>& list) {
  std::vector<std::string> names;
  for (const ClassificationInfo& entry : list) {
    names.push_back(entry.name);
  }
  return names;
}

class RuleConvertorTest : public ::testing::Test {
 protected:
  void TearDown() override { kivo::platform::testing::resetFailures(); }

  // Takes the sid object as JSON text, for example {"drop": [5]}, and wraps it in a version 1
  // document. Call it before constructing the convertor, which does not see later changes to the
  // file.
  void writeCustomActions(const std::string& sidObject) {
    root.writeFile(kCustomSignatureJson, R"({"version": 1, "sid": )" + sidObject + "}");
  }

  ScratchRoot root;
};

// ---- Classification list ----------------------------------------------------

TEST_F(RuleConvertorTest, ReadsClassificationEntries) {
  const std::string prefix = "config classification: ";
  // A hash anywhere turns the line into a comment, so "x,Number #1,1" gives no entry. The priority
  // is read from its leading number: " 2" and "2x" both give 2. Only 4 is mapped to 3, while 0 and
  // 5 are kept as they are. A name that cannot serve as a file name is logged and skipped, and the
  // reader still succeeds.
  const struct {
    const char* name;
    std::string content;
    std::vector<ClassificationInfo> expected;  // after "others"
    const char* logged;                        // "" when nothing may be logged
  } cases[] = {
      {"comments and blank lines only", "# config classification: x,y,1\n\n#\n", {}, ""},
      {"trojan-activity", prefix + "trojan-activity,A Network Trojan was detected,1\n",
       {{"trojan-activity", "A Network Trojan was detected", 1}}, ""},
      {"priority 4 is read as 3", prefix + "tcp-connection,A TCP connection was detected,4\n",
       {{"tcp-connection", "A TCP connection was detected", 3}}, ""},
      {"other priorities stay", prefix + "a,A,0\n" + prefix + "b,B,5\n", {{"a", "A", 0}, {"b", "B", 5}}, ""},
      {"hash in the description makes a comment", prefix + "x,Number #1,1\n" + prefix + "y,Y,2\n",
       {{"y", "Y", 2}}, ""},
      {"blanks stay, priority after a blank, extra fields ignored",
       prefix + "bad-unknown,Potentially Bad Traffic, 2\n" + prefix + "z, Z ,3,extra\n",
       {{"bad-unknown", "Potentially Bad Traffic", 2}, {"z", " Z ", 3}}, ""},
      {"priority with trailing text", prefix + "p,P,2x\n", {{"p", "P", 2}}, ""},
      {"file order and duplicates kept", prefix + "b,B,1\n" + prefix + "a,A,2\n" + prefix + "b,B2,3\n",
       {{"b", "B", 1}, {"a", "A", 2}, {"b", "B2", 3}}, ""},
      {"line without end", prefix + "last,Last,1", {{"last", "Last", 1}}, ""},
      {"names that are not file names",
       prefix + "../x,Up,1\n" + prefix + "a/b,Slash,1\n" + prefix + "..,Dots,1\n" + prefix + ".,Dot,1\n" +
           prefix + ",Empty,1\n" + prefix + " lead,Blank,1\n" + prefix + "ok.name_1-x,Ok,1\n",
       {{"ok.name_1-x", "Ok", 1}}, "classtype not usable as a file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.writeFile(kClassificationConfig, c.content);
    LogCapture log;
    RuleConvertor convertor;
    // The convertor logs its missing custom action file; only what follows counts.
    const size_t before = log.lines().size();
    std::vector<ClassificationInfo> list;
    ASSERT_TRUE(convertor.readClassificationFileAndGetInfo(list));
    EXPECT_FALSE(convertor.isError());
    // The extra one is the "others" entry that the reader puts in front. This has to be an ASSERT,
    // because the loop below indexes the list by the expected count.
    ASSERT_EQ(list.size(), c.expected.size() + 1);
    EXPECT_EQ(list[0].name, "others");
    EXPECT_EQ(list[0].description, "Others");
    EXPECT_EQ(list[0].priority, 3);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(list[i + 1].name, c.expected[i].name) << i;
      EXPECT_EQ(list[i + 1].description, c.expected[i].description) << i;
      EXPECT_EQ(list[i + 1].priority, c.expected[i].priority) << i;
    }
    if (c.logged[0] == '\0') {
      // Compares counts instead of asking for an empty log, because the constructor has already
      // logged a line of its own.
      EXPECT_EQ(log.lines().size(), before);
    } else {
      EXPECT_TRUE(log.contains(c.logged));
    }
  }
}

// A line that is no classification cannot be skipped: the classtype it
// names would silently vanish from every listing, setting and rule file.
TEST_F(RuleConvertorTest, UnreadableClassificationLineFailsTheReader) {
  const std::string prefix = "config classification: ";
  // The prefix is 23 characters long, so a line needs at least 24 to hold any field, and the
  // prefix alone is refused as too short. A priority needs at least one digit that can be read: a
  // blank fails where "2x" passes, and 99999999999 fails because it is out of range.
  const struct {
    const char* name;
    std::string line;
    const char* logged;
  } cases[] = {
      {"prefix alone", prefix, "too short"},
      {"line of 23 characters or fewer", "short", "too short"},
      {"two fields", prefix + "two,fields", "name, description and priority expected"},
      {"empty priority", prefix + "e,E,", "name, description and priority expected"},
      {"priority a word", prefix + "n,N,high", "priority is not a number"},
      {"priority blank", prefix + "b,B, ", "priority is not a number"},
      {"priority out of range", prefix + "big,Big,99999999999", "priority is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.writeFile(kClassificationConfig, prefix + "a,A,1\n" + c.line + "\n" + prefix + "ok,Ok,2\n");
    LogCapture log;
    RuleConvertor convertor;
    std::vector<ClassificationInfo> list;
    EXPECT_FALSE(convertor.readClassificationFileAndGetInfo(list));
    EXPECT_EQ(convertor.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains(c.logged)) << c.line;
    EXPECT_TRUE(log.contains("line 2 of " + root.path(kClassificationConfig))) << c.line;
  }
}

TEST_F(RuleConvertorTest, UnreadableClassificationFileGivesOthersOnly) {
  const struct {
    const char* name;
    bool directory;  // else absent
    const char* logged;
  } cases[] = {
      {"missing", false, "Failed to open "},
      {"directory", true, "Failed to read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot local;
    if (c.directory) {
      // A directory in place of the file can be opened for reading, but reading from it fails.
      // That is how this case gets past the open and reaches the second message.
      local.makeDir(kClassificationConfig);
    }
    LogCapture log;
    RuleConvertor convertor;
    std::vector<ClassificationInfo> list;
    EXPECT_FALSE(convertor.readClassificationFileAndGetInfo(list));
    EXPECT_EQ(convertor.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    // The "others" entry is in the list even when the reader returns false, so a caller must go by
    // the result and not by whether the list is empty.
    EXPECT_EQ(namesOf(list), std::vector<std::string>{"others"});
    EXPECT_TRUE(log.contains(c.logged + local.path(kClassificationConfig)));
    EXPECT_TRUE(log.contains("ruleset/rule_convertor:"));
  }
}

TEST_F(RuleConvertorTest, ClassificationListIsAppendedTo) {
  root.writeFile(kClassificationConfig, "config classification: a,A,1\n");
  RuleConvertor convertor;
  // The reader appends and does not clear. A caller that reuses a list would get "others" and
  // every classtype a second time, which is why convertAll starts with a new one.
  std::vector<ClassificationInfo> list = {{"earlier", "Earlier", 2}};
  ASSERT_TRUE(convertor.readClassificationFileAndGetInfo(list));
  EXPECT_EQ(namesOf(list), (std::vector<std::string>{"earlier", "others", "a"}));
}

// ---- Folder and files -------------------------------------------------------

TEST_F(RuleConvertorTest, RemovesAndRecreatesTheSignatureFolder) {
  root.writeFile(signaturePath("stale"), "old\n");
  RuleConvertor convertor;
  ASSERT_TRUE(convertor.removeAllSignatureFile());
  EXPECT_FALSE(root.exists(kSignatureDir));
  ASSERT_TRUE(convertor.createSignatureDir());
  EXPECT_TRUE(fs::is_directory(root.path(kSignatureDir)));
  EXPECT_TRUE(fs::is_empty(root.path(kSignatureDir)));
  // A run is recorded as the program and its arguments joined by tabs. The folder is removed as a
  // whole and then made again, so stale files cannot outlive a conversion.
  EXPECT_EQ(root.programRuns(), (std::vector<std::string>{"/bin/rm\t-rf\t" + root.path(kSignatureDir),
                                                          "/bin/mkdir\t-p\t" + root.path(kSignatureDir)}));
}

TEST_F(RuleConvertorTest, TouchesFourFilesPerEntryInOrder) {
  // Content is planted in one of the files to show that touching keeps it: touchSignatureFile
  // creates what is absent and does not truncate what is there.
  root.writeFile(signaturePath("others"), "kept\n");
  RuleConvertor convertor;
  ASSERT_TRUE(convertor.touchSignatureFile({{"others", "Others", 3}, {"trojan-activity", "T", 1}}));
  std::vector<std::string> expectedRuns;
  for (const char* name : {"others", "trojan-activity"}) {
    std::string run = "/bin/touch";
    // The suffix is declared as std::string because name is a plain character pointer, and two
    // such pointers cannot be joined with +.
    for (const std::string suffix : {"", "_modified", "_filter", "_addition"}) {
      const std::string path = signaturePath(name + suffix);
      EXPECT_TRUE(root.exists(path)) << path;
      run += "\t" + root.path(path);
    }
    // There is one program run per list entry, with all four paths as its arguments, in the order
    // of the list.
    expectedRuns.push_back(run);
  }
  EXPECT_EQ(root.programRuns(), expectedRuns);
  EXPECT_EQ(root.readFile(signaturePath("others")), "kept\n");
  EXPECT_EQ(root.readFile(signaturePath("trojan-activity_addition")), "");
  // An empty list is a success with nothing to do.
  EXPECT_TRUE(convertor.touchSignatureFile({}));
}

TEST_F(RuleConvertorTest, ClassificationEntryWithUnsafeNameCreatesNoFile) {
  std::vector<ClassificationInfo> list;
  for (const char* name : kUnsafeClasstypes) {
    list.push_back({name, "Bad", 1});
  }
  list.push_back({"ok", "Ok", 1});
  // The whole scratch tree is compared, not just the signature folder, because a bad name could
  // land elsewhere. Six steps up from the signatures folder lead to /var/packages, so
  // "../../../../../../tmp/x" would show up as /var/packages/tmp/x, still inside the scratch root.
  const std::set<std::string> before = allPaths(root);
  LogCapture log;
  RuleConvertor convertor;
  ASSERT_TRUE(convertor.touchSignatureFile(list));
  std::set<std::string> created;
  for (const std::string& path : allPaths(root)) {
    if (before.count(path) == 0) {
      created.insert(path);
    }
  }
  std::set<std::string> expected;
  for (const std::string suffix : {"", "_modified", "_filter", "_addition"}) {
    expected.insert(root.path(signaturePath("ok" + suffix)));
  }
  EXPECT_EQ(created, expected);
  // The single run is the one for "ok". The refused names do not reach the touch program at all,
  // and each of them leaves one message.
  EXPECT_EQ(root.programRuns().size(), 1u);
  EXPECT_EQ(log.count("not usable as a file name"), std::size(kUnsafeClasstypes));
}

TEST_F(RuleConvertorTest, FailedProgramsFailTheirStep) {
  const struct {
    const char* name;
    const char* program;
    bool missing;  // the program is not there to start; otherwise it exits 1
    // Lambdas without captures convert to this plain function pointer, which lets every row name
    // the step it runs.
    int (*step)(RuleConvertor&);
    const char* logged;
  } cases[] = {
      {"rm does not start", "/bin/rm", true, [](RuleConvertor& c) { return int(c.removeAllSignatureFile()); },
       "Failed to remove signature files"},
      {"rm exits non-zero", "/bin/rm", false, [](RuleConvertor& c) { return int(c.removeAllSignatureFile()); },
       "Failed to remove signature files"},
      {"mkdir does not start", "/bin/mkdir", true, [](RuleConvertor& c) { return int(c.createSignatureDir()); },
       "Failed to create signature dir"},
      {"mkdir exits non-zero", "/bin/mkdir", false, [](RuleConvertor& c) { return int(c.createSignatureDir()); },
       "Failed to create signature dir"},
      {"touch does not start", "/bin/touch", true,
       [](RuleConvertor& c) { return int(c.touchSignatureFile({{"a", "A", 1}, {"b", "B", 1}})); },
       "Failed to touch "},
      {"touch exits non-zero", "/bin/touch", false,
       [](RuleConvertor& c) { return int(c.touchSignatureFile({{"a", "A", 1}, {"b", "B", 1}})); },
       "Failed to touch "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot local;
    if (c.missing) {
      // Two different failures are covered: a program that cannot be started, and one that starts
      // but reports failure through its exit code. Both have to fail the step in the same way.
      std::filesystem::remove(local.path(c.program));
    } else {
      local.installProgram(c.program, "exit 1");
    }
    LogCapture log;
    RuleConvertor convertor;
    EXPECT_FALSE(c.step(convertor));
    EXPECT_EQ(convertor.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST_F(RuleConvertorTest, TouchStopsAtTheFirstFailureNamingItsPaths) {
  root.installProgram("/bin/touch", "case \"$1\" in */b) exit 1;; esac; exec /bin/touch \"$@\"");
  LogCapture log;
  RuleConvertor convertor;
  EXPECT_FALSE(convertor.touchSignatureFile({{"a", "A", 1}, {"b", "B", 1}, {"c", "C", 1}}));
  EXPECT_TRUE(log.contains("Failed to touch " + root.path(signaturePath("b")) + " " +
                           root.path(signaturePath("b_modified")) + " " + root.path(signaturePath("b_filter")) +
                           " " + root.path(signaturePath("b_addition"))));
  // Files made before the failure stay, as there is no rollback. The run for b is the second and
  // last, so entry c is not attempted.
  EXPECT_TRUE(root.exists(signaturePath("a_addition")));
  EXPECT_FALSE(root.exists(signaturePath("c")));
  EXPECT_EQ(root.programRuns().size(), 2u);
}

// ---- Writing one rule -------------------------------------------------------

TEST_F(RuleConvertorTest, WritesEachRuleAsItsCustomActionAndStateDecide) {
  const std::string raw = rulesetLine("1", "trojan-activity", "Major");
  // The msg contains the word alert on purpose: replacing the action must change the leading drop
  // and leave the text in quotes alone.
  const std::string rawDrop = "drop tcp any any -> any any (msg:\"alert in msg\"; sid:1; rev:1;)";
  // A custom drop or alert wins over the state and action of the record and makes even a disabled
  // rule active. Ignore comments the rule out whatever its state, and purge leaves it out. Without
  // a custom action, either state 2 or RULES_ACTION_DISABLED alone is enough to put a hash in
  // front. A sid listed under default is treated like one that is not listed.
  const struct {
    const char* name;
    const char* customAction;  // nullptr: none
    std::string raw;
    int state;
    RULES_ACTION action;
    std::string expected;  // the classtype file afterwards
  } cases[] = {
      {"active rule", nullptr, raw, 1, RULES_ACTION_ALERT, raw + "\n"},
      {"disabled by severity", nullptr, raw, 2, RULES_ACTION_DISABLED, "#" + raw + "\n"},
      {"state 2 alone comments out", nullptr, raw, 2, RULES_ACTION_ALERT, "#" + raw + "\n"},
      {"action disabled alone comments out", nullptr, raw, 1, RULES_ACTION_DISABLED, "#" + raw + "\n"},
      {"ignore comments out a major rule", "ignore", raw, 1, RULES_ACTION_ALERT, "#" + raw + "\n"},
      {"drop makes a disabled rule active", "drop", raw, 2, RULES_ACTION_DISABLED, "drop" + raw.substr(5) + "\n"},
      {"alert replaces the action word only", "alert", rawDrop, 1, RULES_ACTION_DROP,
       "alert" + rawDrop.substr(4) + "\n"},
      {"default key is no custom action", "default", raw, 2, RULES_ACTION_DISABLED, "#" + raw + "\n"},
      {"purge writes nothing", "purge", raw, 1, RULES_ACTION_ALERT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot local;
    const std::string sidObject =
        c.customAction == nullptr ? std::string("{}") : std::string("{\"") + c.customAction + "\": [1]}";
    local.writeFile(kCustomSignatureJson, R"({"version": 1, "sid": )" + sidObject + "}");
    // Constructed after the file is written, since the custom actions are loaded at this point. A
    // new convertor per case is needed for the same reason.
    const RuleConvertor convertor;
    convertor.writeRuleToSignatureFile(record("1", "trojan-activity", c.raw, c.state, c.action));
    EXPECT_EQ(local.readFile(signaturePath("trojan-activity")), c.expected);
    // A purged rule must not leave an empty file behind, and the content check above cannot show
    // that, since it expects the same empty text either way.
    EXPECT_EQ(local.exists(signaturePath("trojan-activity")), !c.expected.empty());
  }
}

TEST_F(RuleConvertorTest, CustomActionWithoutActionWordWritesTheLineUnchanged) {
  writeCustomActions(R"({"drop": [5]})");
  const std::string raw = "something without a verb (sid:5;)";
  LogCapture log;
  const RuleConvertor convertor;
  // The record is disabled, yet the line comes out without a hash: the custom drop has already
  // decided that the rule is active, and failing to find an action word to replace changes only
  // the text, not that decision.
  convertor.writeRuleToSignatureFile(record("5", "misc", raw, 2, RULES_ACTION_DISABLED));
  EXPECT_EQ(root.readFile(signaturePath("misc")), raw + "\n");
  EXPECT_TRUE(log.contains("Failed to custom action with replace [" + raw + "]."));
}

TEST_F(RuleConvertorTest, AppendsAndCreatesFilesForUnlistedClasstypes) {
  const RuleConvertor convertor;
  // The classtype is in no list and nothing was touched before, so the first write has to create
  // the file and the second has to append to it.
  convertor.writeRuleToSignatureFile(record("1", "new-class", "alert a", 1, RULES_ACTION_ALERT));
  convertor.writeRuleToSignatureFile(record("2", "new-class", "alert b", 2, RULES_ACTION_DISABLED));
  EXPECT_EQ(root.readFile(signaturePath("new-class")), "alert a\n#alert b\n");
  EXPECT_FALSE(root.exists(signaturePath("new-class_modified")));
}

TEST_F(RuleConvertorTest, UnsafeClasstypeIsFiledUnderOthers) {
  for (const char* classtype : kUnsafeClasstypes) {
    SCOPED_TRACE(std::string("[") + classtype + "]");
    ScratchRoot local;
    const std::set<std::string> before = allPaths(local);
    LogCapture log;
    const RuleConvertor convertor;
    // A rule is treated differently from a classification entry here. The entry with such a name
    // is skipped, but the rule is kept and goes into "others", so no signature is lost.
    convertor.writeRuleToSignatureFile(record("7", classtype, "alert x", 1, RULES_ACTION_ALERT));
    EXPECT_EQ(local.readFile(signaturePath("others")), "alert x\n");
    std::set<std::string> created;
    for (const std::string& path : allPaths(local)) {
      if (before.count(path) == 0) {
        created.insert(path);
      }
    }
    EXPECT_EQ(created, std::set<std::string>{local.path(signaturePath("others"))});
    EXPECT_TRUE(log.contains("filed under others"));
  }
}

TEST_F(RuleConvertorTest, SidThatDoesNotFitAnIntIsNotWritten) {
  LogCapture log;
  const RuleConvertor convertor;
  // Custom actions are looked up by int, whose largest 32-bit value is 2147483647. A sid one above
  // that is skipped with a message, while the largest one is still written, and the skip does not
  // keep later rules from being written.
  convertor.writeRuleToSignatureFile(record("2147483648", "misc", "alert big", 1, RULES_ACTION_ALERT));
  convertor.writeRuleToSignatureFile(record("2147483647", "misc", "alert max", 1, RULES_ACTION_ALERT));
  EXPECT_EQ(root.readFile(signaturePath("misc")), "alert max\n");
  EXPECT_TRUE(log.contains("Skip signature [2147483648]"));
}

TEST_F(RuleConvertorTest, FileThatCannotBeOpenedFailsTheConversion) {
  // The error texts are those of the system. The one for the link shows that the open refused it
  // and did not follow it. The one for the fifo is what a non-blocking open for writing gives when
  // nobody reads, where a blocking open would wait and hang the conversion.
  const struct {
    const char* name;
    void (*plant)(const ScratchRoot&);
    const char* error;
  } cases[] = {
      {"directory", [](const ScratchRoot& r) { r.makeDir(signaturePath("trojan-activity")); }, "Is a directory"},
      {"link to a file outside",
       [](const ScratchRoot& r) {
         // The target exists and is empty, so a write through the link would succeed and be
         // visible in the check at the end of the loop.
         r.writeFile("/outside", "");
         fs::create_symlink(r.path("/outside"), r.path(signaturePath("trojan-activity")));
       },
       "Too many levels of symbolic links"},
      {"fifo without reader",
       [](const ScratchRoot& r) { ASSERT_EQ(mkfifo(r.path(signaturePath("trojan-activity")).c_str(), 0600), 0); },
       "No such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot local;
    c.plant(local);
    local.writeFile(std::string(kRulesetDir) + "/a.rules",
                    rulesetLine("2000001", "trojan-activity", "Major") + "\n" +
                        rulesetLine("2000002", "misc-attack", "Major") + "\n");
    LogCapture log;
    RuleConvertor convertor;
    EXPECT_FALSE(convertor.convertRulesetToSignature());
    EXPECT_EQ(convertor.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains("Failed to open path [" + local.path(signaturePath("trojan-activity")) +
                             "] to write signature [2000001], error: [" + c.error + "]"));
    EXPECT_TRUE(log.contains("Failed to write rules of [a.rules]"));
    // The second rule could have been written, but the conversion stops at the first file it
    // cannot open, so its classtype gets no file.
    EXPECT_FALSE(local.exists(signaturePath("misc-attack")));
    EXPECT_EQ(local.readFile("/outside"), "");
  }
}

using kivozeb::test::FileSizeLimit;

TEST_F(RuleConvertorTest, FullDiskFailsTheConversionWithoutPartOfALine) {
  const std::string pad(150, 'x');
  const std::string long1 = rulesetLine("2000001", "misc", "Major", pad);
  const std::string long2 = rulesetLine("2000002", "misc", "Major", pad);
  const std::string long3 = rulesetLine("2000003", "misc", "Major", pad);
  const std::string short4 = rulesetLine("2000004", "misc", "Major");
  const std::string long5 = rulesetLine("2000005", "misc", "Major", pad);
  root.writeFile(std::string(kRulesetDir) + "/a.rules",
                 long1 + "\n" + long2 + "\n" + long3 + "\n" + short4 + "\n" + long5 + "\n");
  root.writeFile(signaturePath("misc"), "");
  // Room for the first two long lines and the short one, but not for a third
  // long line: the third rule is cut short by the limit.
  const size_t limit = 2 * (long1.size() + 1) + short4.size() + 1 + 40;
  // A short line plus 150 characters makes a long one, so the limit ends 110 bytes before the end
  // of the third long line, which is therefore cut partway. The short fourth rule would have
  // fitted after the first two with 40 bytes to spare, so its absence shows that the conversion
  // stopped and did not merely run out of room.
  ASSERT_LT(limit, 3 * (long1.size() + 1));
  LogCapture log;
  RuleConvertor convertor;
  {
    // The guard has a block of its own so that the limit covers the conversion alone and not the
    // checks after it.
    const FileSizeLimit guard(limit);
    EXPECT_FALSE(convertor.convertRulesetToSignature());
  }
  EXPECT_EQ(convertor.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  // The conversion stops at the rule it could not write, whose cut line is
  // gone again.
  EXPECT_EQ(root.readFile(signaturePath("misc")), long1 + "\n" + long2 + "\n");
  EXPECT_TRUE(log.contains("Failed to write signature [2000003] into [" + root.path(signaturePath("misc")) +
                           "], error: [File too large]"));
  EXPECT_TRUE(log.contains("Failed to write rules of [a.rules]"));
}

// ---- Conversion ---------------------------------------------------------------

TEST_F(RuleConvertorTest, ConversionFailsWhenTheRulesetCannotBeRead) {
  root.writeFile(std::string(kRulesetDir) + "/a.rules", rulesetLine("2000001", "misc", "Major") + "\n");
  // A directory with the name of a rules file is picked up by the listing but cannot be parsed,
  // which gives a failure between two good files.
  root.makeDir(std::string(kRulesetDir) + "/b.rules");
  root.writeFile(std::string(kRulesetDir) + "/c.rules", rulesetLine("2000003", "misc", "Major") + "\n");
  {
    LogCapture log;
    RuleConvertor convertor;
    EXPECT_FALSE(convertor.convertRulesetToSignature());
    EXPECT_EQ(convertor.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains("Failed to listRules"));
    // Files are handled in name order, and the rules of a.rules are already written when b.rules
    // fails. They stay on disk, while c.rules is not reached, so a failed conversion can leave a
    // partial result.
    EXPECT_EQ(root.readFile(signaturePath("misc")), rulesetLine("2000001", "misc", "Major") + "\n");
  }
  // With the folder itself gone the failure comes earlier, from the listing and not from parsing
  // one file, and has its own message.
  fs::remove_all(root.path(kRulesetDir));
  LogCapture log;
  RuleConvertor convertor;
  EXPECT_FALSE(convertor.convertRulesetToSignature());
  EXPECT_EQ(convertor.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("Failed to list ruleset files"));
}

TEST_F(RuleConvertorTest, ManyClasstypesKeepTheirRulesInOrder) {
  // More classtypes than files kept open at once, interleaved.
  constexpr int kClasstypes = 150;
  std::string ruleset;
  for (int round = 0; round < 2; ++round) {
    for (int c = 0; c < kClasstypes; ++c) {
      // The second round adds 1000 to the sid, so class7 gets 2000007 and then 2001007. All
      // classtypes come by once before any repeats, so a file closed in between has to be opened
      // again without losing its first line.
      ruleset += rulesetLine(std::to_string(2000000 + round * 1000 + c), "class" + std::to_string(c), "Major") + "\n";
    }
  }
  root.writeFile(std::string(kRulesetDir) + "/a.rules", ruleset);
  RuleConvertor convertor;
  ASSERT_TRUE(convertor.convertRulesetToSignature());
  for (int c = 0; c < kClasstypes; ++c) {
    const std::string name = "class" + std::to_string(c);
    EXPECT_EQ(root.readFile(signaturePath(name)),
              rulesetLine(std::to_string(2000000 + c), name, "Major") + "\n" +
                  rulesetLine(std::to_string(2001000 + c), name, "Major") + "\n")
        << name;
  }
}

// The ruleset folder is listed once per conversion, however many files it
// holds: a release of many small files costs in proportion to its files.
TEST_F(RuleConvertorTest, ConversionListsTheRulesetFolderOnce) {
  // Two sizes are run because the count must not grow with the number of files: it has to be 1 for
  // 10 files and for 400.
  for (const int files : {10, 400}) {
    SCOPED_TRACE(files);
    std::string expected;
    for (int i = 0; i < files; ++i) {
      const std::string line = rulesetLine(std::to_string(2000000 + i), "misc", "Major");
      char name[32];
      // Padding with zeros makes name order equal to number order, f0002 before f0010. Without it
      // the lines would be written in another order than expected collects them.
      std::snprintf(name, sizeof(name), "f%04d.rules", i);
      root.writeFile(std::string(kRulesetDir) + "/" + name, line + "\n");
      expected += line + "\n";
    }
    // Cleared after the files are planted, so that just the calls made from here on are counted.
    kivo::platform::testing::clearRecordedCalls();
    RuleConvertor convertor;
    ASSERT_TRUE(convertor.convertRulesetToSignature());
    EXPECT_EQ(kivo::platform::testing::recordedCalls("KLIBCFileEnumDir").size(), 1u);
    kivo::platform::testing::stopRecording();
    EXPECT_EQ(root.readFile(signaturePath("misc")), expected);
    // Both rounds share one scratch root and rules are appended, so the input and the result of
    // the first round have to be removed before the second.
    fs::remove_all(root.path(kRulesetDir));
    fs::remove(root.path(signaturePath("misc")));
  }
}

// Installs the committed sample ruleset as the extracted ruleset.
void installRuleset(const ScratchRoot& root, const fs::path& source) {
  // The whole folder is copied, and the classification list is then also put one level higher,
  // where the reader looks for it.
  fs::copy(source, root.path(kRulesetDir), fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  fs::copy_file(source / "classification.config", root.path(kClassificationConfig),
                fs::copy_options::overwrite_existing);
  // Lists of withdrawn rules are set aside before a conversion.
  const fs::path withdrawn = fs::path(root.path(kRulesetDir)) / "emerging-deleted.rules";
  if (fs::exists(withdrawn)) {
    // With .bak at the end the extension is no longer .rules, so parseRuleset passes the file by.
    fs::rename(withdrawn, withdrawn.string() + ".bak");
  }
}

// The records parse() gives for every ruleset file, in conversion order.
std::list<_rule_info> parseRuleset(const ScratchRoot& root) {
  std::list<_rule_info> all;
  // A directory iterator gives names in no fixed order. The set sorts them, which matches the
  // order in which the conversion goes through the files.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root.path(kRulesetDir))) {
    if (entry.path().extension() == ".rules") {
      names.insert(entry.path().filename().string());
    }
  }
  for (const std::string& name : names) {
    Utils::RuleParser parser;
    // The same list is passed for every file, and parse adds to it, so the result holds the
    // records of all files one after another.
    EXPECT_TRUE(parser.parse(name, all)) << name;
  }
  return all;
}

bool isCompanion(const std::string& name) {
  for (const std::string suffix : kCompanions) {
    // The name has to be longer than the suffix, so a classtype called just "_filter" is not taken
    // for a companion. For "misc_filter" the comparison starts at 11 - 7 = 4.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// Repeats the rule of the writer: a classtype that cannot be a file name is filed under "others".
// The expected files are grouped with it, so both sides must use the same name check.
std::string fileNameOf(const std::string& classtype) {
  return isValidClasstypeName(classtype) ? classtype : "others";
}

TEST_F(RuleConvertorTest, ConvertsTheSampleRuleset) {
  installRuleset(root, fs::path(kivozeb::test::sourceDir()) / "demo/ruleset/rules");
  const std::list<_rule_info> records = parseRuleset(root);
  // Pick rules by what the ruleset makes of them.
  std::vector<const _rule_info*> active;
  std::vector<const _rule_info*> disabled;
  // The pointers and references taken below point into records, which is const and outlives them.
  // That also allows a rule to be recognised by its address later on.
  for (const _rule_info& rule : records) {
    (rule.state == RULE_STATE_ACTIVE ? active : disabled).push_back(&rule);
  }
  // These guard the indexes 0 to 2 used next. A sample with fewer rules of either kind would
  // otherwise be read out of bounds.
  ASSERT_GE(active.size(), 3u);
  ASSERT_GE(disabled.size(), 3u);
  const _rule_info& purged = *active[0];
  const _rule_info& ignored = *active[1];
  const _rule_info& plainActive = *active[2];
  const _rule_info& dropped = *disabled[0];
  const _rule_info& alerted = *disabled[1];
  const _rule_info& plainDisabled = *disabled[2];
  // Joins the sids as bare digits so that they become JSON numbers, which the loader needs. It
  // comes before the convertor, which reads this document on construction.
  writeCustomActions(R"({"purge": [)" + purged.sid + R"(], "ignore": [)" + ignored.sid + R"(], "drop": [)" +
                     dropped.sid + R"(], "alert": [)" + alerted.sid + "]}");

  RuleConvertor convertor;
  ASSERT_TRUE(convertAll(convertor));
  const std::map<std::string, std::string> files = readTree(root.path(kSignatureDir));

  // One file per classtype of the classification list, each with three empty
  // companions; the classtypes of the rules on top of that.
  std::vector<ClassificationInfo> list;
  ASSERT_TRUE(RuleConvertor().readClassificationFileAndGetInfo(list));
  std::set<std::string> expectedNames;
  for (const ClassificationInfo& entry : list) {
    expectedNames.insert(entry.name);
    for (const char* suffix : kCompanions) {
      expectedNames.insert(entry.name + suffix);
      // An ASSERT, because at() on the next line would throw for an absent file and hide which
      // name is concerned.
      ASSERT_EQ(files.count(entry.name + suffix), 1u) << entry.name + suffix;
      EXPECT_EQ(files.at(entry.name + suffix), "") << entry.name + suffix;
    }
  }
  std::map<std::string, std::vector<std::string>> sidsByFile;
  for (const _rule_info& rule : records) {
    // The classtype of the purged rule is still expected as a file name. Only its sid is left out
    // of the expected content.
    expectedNames.insert(fileNameOf(rule.classtype));
    if (&rule != &purged) {
      sidsByFile[fileNameOf(rule.classtype)].push_back(rule.sid);
    }
  }
  std::set<std::string> names;
  for (const auto& file : files) {
    names.insert(file.first);
  }
  EXPECT_EQ(names, expectedNames);

  // Each classtype file holds its kept rules in conversion order.
  for (const auto& [name, sids] : sidsByFile) {
    std::vector<std::string> written;
    for (const std::string& line : lines(files.at(name))) {
      written.push_back(sidOf(line));
    }
    // Comparing the whole sequences catches a rule that is absent, doubled, misplaced or out of
    // order in one step.
    EXPECT_EQ(written, sids) << name;
  }

  const auto hasLine = [&](const _rule_info& rule, const std::string& line) {
    // Looks for the complete line and not a part of it, since a search for the raw rule as a
    // substring would also match the line with a hash in front.
    const std::vector<std::string> written = lines(files.at(fileNameOf(rule.classtype)));
    return std::find(written.begin(), written.end(), line) != written.end();
  };
  EXPECT_FALSE(hasLine(purged, purged.raw_rule));
  EXPECT_FALSE(hasLine(purged, "#" + purged.raw_rule));
  EXPECT_TRUE(hasLine(ignored, "#" + ignored.raw_rule));
  EXPECT_TRUE(hasLine(plainActive, plainActive.raw_rule));
  EXPECT_TRUE(hasLine(plainDisabled, "#" + plainDisabled.raw_rule));
  // The next line cuts off six characters, the length of "alert ", which is right only for a rule
  // that begins that way.
  ASSERT_EQ(dropped.raw_rule.rfind("alert ", 0), 0u);
  EXPECT_TRUE(hasLine(dropped, "drop " + dropped.raw_rule.substr(6)));
  // This rule is disabled by the ruleset and already begins with alert, so the custom alert shows
  // as the raw line without a hash.
  EXPECT_TRUE(hasLine(alerted, alerted.raw_rule));

  // Rules the ruleset ships commented out stay out.
  std::ifstream dos(root.path(std::string(kRulesetDir) + "/emerging-dos.rules"));
  std::string shippedOff;
  // Ends at the first commented rule that has a sid, since the condition is checked again after
  // each line.
  for (std::string line; std::getline(dos, line) && shippedOff.empty();) {
    if (line.rfind("#alert", 0) == 0) {
      shippedOff = sidOf(line);
    }
  }
  // Without a sid the search below would look for "sid:;" and pass without having tested anything.
  ASSERT_FALSE(shippedOff.empty());
  for (const auto& file : files) {
    // The semicolon is part of the search so that a sid does not match a longer one that begins
    // with the same digits.
    EXPECT_EQ(file.second.find("sid:" + shippedOff + ";"), std::string::npos) << file.first;
  }

  // A second conversion gives the same files.
  RuleConvertor again;
  ASSERT_TRUE(convertAll(again));
  // This holds because convertAll removes the folder first. Without that step the second run would
  // append every rule once more.
  EXPECT_EQ(readTree(root.path(kSignatureDir)), files);
}

TEST_F(RuleConvertorTest, ConvertsTheFullRuleset) {
  const std::string data = kivozeb::test::sharedDataDir();
  if (data.empty() || !fs::is_directory(data + "/et-open-2025/rules")) {
    GTEST_SKIP() << "shared ruleset data et-open-2025 is absent";
  }
  installRuleset(root, data + "/et-open-2025/rules");
  const std::list<_rule_info> records = parseRuleset(root);
  // A floor on the number of records, so that an incomplete copy of the data cannot pass as a full
  // conversion.
  ASSERT_GT(records.size(), 10000u);
  // The first and last records in conversion order are purged, which covers both ends of the run.
  const std::string purgedA = records.front().sid;
  const std::string purgedB = records.back().sid;
  writeCustomActions(R"({"purge": [)" + purgedA + "," + purgedB + "]}");
  std::map<std::string, size_t> expectedLines;
  for (const _rule_info& rule : records) {
    if (rule.sid != purgedA && rule.sid != purgedB) {
      ++expectedLines[fileNameOf(rule.classtype)];
    }
  }

  RuleConvertor convertor;
  ASSERT_TRUE(convertAll(convertor));
  const std::map<std::string, std::string> files = readTree(root.path(kSignatureDir));
  size_t classtypeFiles = 0;
  for (const auto& [name, content] : files) {
    if (isCompanion(name)) {
      EXPECT_EQ(content, "") << name;
      continue;
    }
    ++classtypeFiles;
    const std::vector<std::string> written = lines(content);
    // operator[] adds a zero for a name it does not know, so the file of a classtype without rules
    // is expected to be empty.
    EXPECT_EQ(written.size(), expectedLines[name]) << name;
    // Every written line reads back as a rule line.
    std::list<_rule_info> reread;
    Utils::RuleParser parser;
    ASSERT_TRUE(parser.parseSignature(name, reread)) << name;
    // Lines that were commented out count as well, so a rule written with a hash in front must
    // still be found when its file is read back.
    EXPECT_EQ(reread.size(), written.size()) << name;
  }
  // The lookups in the loop have added every file name seen to expectedLines, so its size is now
  // that of both sets together. It exceeds the number of files exactly when a classtype with
  // expected rules has no file.
  EXPECT_GE(classtypeFiles, expectedLines.size());

  RuleConvertor again;
  ASSERT_TRUE(convertAll(again));
  // Compared as a bool so that a difference does not make the test print both complete rulesets.
  EXPECT_TRUE(readTree(root.path(kSignatureDir)) == files);
}

}  // namespace
