// The policy engine's database build from the rule files, the re-patching
// of stored policies into the rebuilt companion files, and the settings
// file's default actions, against the private database.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_policy.h"
#include "db/db_signature.h"
#include "platform/platform_testing.h"
#include "ruleset/rule_convertor.h"
#include "ruleset/rule_parser.h"
#include "signature/signature_manager.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/signature_world.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"
#include "utils/signature_utils.h"

namespace {

namespace fs = std::filesystem;
using namespace KIVO::IPS;
using namespace KIVO::IPS::Signature;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::SignatureWorld;

// Drives SignatureManager over a scratch file root and the test database: tests edit rule files or
// insert rows, run the build, the policy patch or the default-action patch, and then compare files
// with tables. The helpers find lines by sid and trace generated copies back to the rule they came
// from. Where a whole ruleset update is played through, the order is conversion to the signature
// folder, database build, then policy patch, as each step reads what the one before wrote. Each
// test or case that needs a fresh start makes its own SignatureWorld.
const std::string kSignatureDir = Paths::kSignatureDir;
const std::string kRulesetDir = Paths::kRulesetDir;

// A newline at the end of the text gives no extra empty line, and empty text gives no lines, so
// joinLines restores a newline-terminated file exactly.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The last line gets its newline too. appendLine relies on that: text added after an unterminated
// line would become part of it.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

// The closing semicolon is part of the search text, so a shorter number does not match a longer
// one: 200056 looks for "sid:200056;", which "sid:2000564;" does not contain. Commented-out lines
// match as well.
bool holdsSid(const std::string& line, int sid) {
  return line.find("sid:" + std::to_string(sid) + ";") != std::string::npos;
}

// Rewrites the lines of a file of the scratch root that hold the sid; an
// empty result removes the line.
void editRuleLine(SignatureWorld& world, const std::string& systemPath, int sid,
                  const std::function<std::string(const std::string&)>& edit) {
  std::vector<std::string> out;
  bool found = false;
  for (const std::string& line : linesOf(world.root().readFile(systemPath))) {
    if (!holdsSid(line, sid)) {
      out.push_back(line);
      continue;
    }
    found = true;
    const std::string edited = edit(line);
    if (!edited.empty()) {
      out.push_back(edited);
    }
  }
  // Stands before the write, so an absent sid leaves the file as it was. The assertion returns
  // from this helper alone; the calling test goes on with the failure recorded.
  ASSERT_TRUE(found) << "sid " << sid << " not in " << systemPath;
  world.root().writeFile(systemPath, joinLines(out));
}

// Reads and writes the whole file, and needs the present content to be empty or to end in a
// newline.
void appendLine(SignatureWorld& world, const std::string& systemPath, const std::string& line) {
  world.root().writeFile(systemPath, world.root().readFile(systemPath) + line + "\n");
}

// Returns the first match, whether active or commented out. The empty string means that no line
// has the sid, and several tests compare against it to show that a rule is gone.
std::string lineWithSid(const std::string& text, int sid) {
  for (const std::string& line : linesOf(text)) {
    if (holdsSid(line, sid)) {
      return line;
    }
  }
  return "";
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends. `from` must not be empty, because an empty search text matches
// at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The rule records of a file of the signature folder.
std::list<_rule_info> rulesIn(const std::string& name) {
  std::list<_rule_info> rules;
  Utils::RuleParser parser;
  // A failed parse is recorded but does not stop the caller, which then sees whatever records were
  // read. A fatal assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(parser.parseSignature(name, rules)) << name;
  return rules;
}

// Opens a connection of its own, so it reads what the database holds at the time of the call. A
// sid without rows gives an empty set, which lets the test tables write "not stored" as {}.
std::set<int> storedRevisions(int sid) {
  DBSignature db;
  db.connect();
  const auto all = db.listSignatureUnique();
  const auto found = all.find(sid);
  return found == all.end() ? std::set<int>() : found->second;
}

// The revision is needed beside the sid because two revisions of one signature can be stored
// together, as for 2000567 after the build.
std::string storedAction(int sid, int rev) {
  return queryValue("SELECT sig_action FROM signature WHERE sig_sid = " + std::to_string(sid) +
                    " AND sig_rev = " + std::to_string(rev));
}

// Makes an event that refers to one revision of a signature. The build tests use it to hold a row
// in the tables that would otherwise be removed.
void addEvent(int sigSid, int sigRev) {
  queryValue("INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, timestamp, ts_epoch) VALUES (1, " +
             std::to_string(sigSid) + ", " + std::to_string(sigRev) + ", 0, now(), 0)");
}

// Rebuilds the signature folder from the ruleset folder, as a ruleset
// update does before the database build.
void convertRuleset() {
  RuleConvertor convertor;
  std::vector<ClassificationInfo> classes;
  // The calls run from left to right and stop at the first that fails. Old files go before the
  // folder is made again, and `classes` must be filled before touchSignatureFile uses it.
  ASSERT_TRUE(convertor.removeAllSignatureFile() && convertor.createSignatureDir() &&
              convertor.readClassificationFileAndGetInfo(classes) && convertor.touchSignatureFile(classes) &&
              convertor.convertRulesetToSignature());
}

// `operation` must throw IPSSystemException with the text `error`.
void expectSystemError(const std::function<void()>& operation, const char* error) {
  try {
    operation();
    // Reached only when the operation returned normally. An exception of another type is not
    // caught here and fails the test through the framework.
    ADD_FAILURE() << "no exception";
  } catch (const IPSSystemException& e) {
    EXPECT_STREQ(e.what(), error);
  }
}

// Makes the rewrite of rule files fail (`failMove`: /bin/mv exits
// non-zero) and the platform call `failCall` ("" for none) fail once.
void arrangeWriteFailure(SignatureWorld& world, bool failMove, const char* failCall) {
  if (failMove) {
    // From here on, a rewrite that goes through /bin/mv fails in this world, so a case must have
    // its files and policies in place before it calls this.
    world.root().installProgram("/bin/mv", "exit 1");
  }
  // The armed failure belongs to the platform layer and not to the world. Callers therefore end
  // with resetFailures, so that one still pending cannot reach the next case.
  if (*failCall != '\0') {
    kivo::platform::testing::failCall(failCall);
  }
}

// The sid alone is enough for some lookups, so callers may pass empty text for the classtype and
// the action when they just ask whether a policy exists.
SignaturePolicy signaturePolicy(int sid, const std::string& classtype, const std::string& action) {
  SignaturePolicy policy;
  policy.sid = sid;
  policy.class_name = classtype;
  policy.action = action;
  return policy;
}

// An empty source or destination means that the filter does not restrict that side. The reference
// to the generated filter copy is left unset here, as the patch fills it in.
FilterPolicy filterPolicy(int sid, const std::string& classtype, const std::string& src, const std::string& dst,
                          const std::string& action) {
  FilterPolicy policy;
  policy.sid = sid;
  policy.class_name = classtype;
  policy.ip_src = src;
  policy.ip_dst = dst;
  policy.action = action;
  return policy;
}

// Generated copies found in the companion files, by raw sid.
struct CopyLine {
  // The name within the signature folder, such as "misc-attack_filter", which tells both the
  // classtype and the kind of companion file.
  std::string file;
  _rule_info rule;
};

std::multimap<int, CopyLine> copiesInSignatureFolder(SignatureWorld& world) {
  DBSignature db;
  db.connect();
  std::multimap<int, CopyLine> copies;
  for (const auto& entry : fs::directory_iterator(world.root().path(kSignatureDir))) {
    const std::string name = entry.path().filename().string();
    for (const _rule_info& rule : rulesIn(name)) {
      const int sid = std::stoi(rule.sid);
      // The number separates generated copies from the ruleset's own rules: 2000564 is passed
      // over, while a sid from 4000000 up is looked up in the database for the rule it was copied
      // from.
      if (sid > 3999999) {
        copies.insert({db.getRawSid(sid), CopyLine{name, rule}});
      }
    }
  }
  return copies;
}

// One signature can have several copies, hence the range over a multimap. A sid without copies
// gives an empty vector.
std::vector<CopyLine> copiesOf(const std::multimap<int, CopyLine>& copies, int rawSid) {
  std::vector<CopyLine> found;
  const auto range = copies.equal_range(rawSid);
  for (auto it = range.first; it != range.second; ++it) {
    found.push_back(it->second);
  }
  return found;
}

// Being a set, the result says in which files copies stand and not how many there are.
std::set<std::string> filesOf(const std::vector<CopyLine>& copies) {
  std::set<std::string> files;
  for (const CopyLine& copy : copies) {
    files.insert(copy.file);
  }
  return files;
}

// The lines of a companion file with the copy sids and revisions blanked
// and runs of blanks made one (every rewrite of a line adds a blank before
// its options), in sorted order: what stays the same when copies are made
// anew.
std::vector<std::string> normalizedLines(const std::string& text) {
  static const std::regex kSid("sid:[0-9]+;");
  static const std::regex kRev("rev:[0-9]+;");
  static const std::regex kBlanks(" +");
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(text)) {
    // Blanking the numbers keeps the keys: "sid:4000001; rev:2;" becomes "sid:N; rev:N;". Copies
    // that differ only in their numbers turn into equal lines but remain separate entries, so a
    // lost or doubled copy still shows in a comparison.
    const std::string numbered = std::regex_replace(std::regex_replace(line, kSid, "sid:N;"), kRev, "rev:N;");
    lines.push_back(std::regex_replace(numbered, kBlanks, " "));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- Database build ------------------------------------------------------------------

TEST(SignatureBuildDbTest, BuildFollowsTheRuleFiles) {
  // The changes are laid down together before a single build, each on a signature of its own, so
  // the table of cases below can check them independently.
  SignatureWorld world;
  const std::string attack = kSignatureDir + "/misc-attack";
  const std::string activity = kSignatureDir + "/misc-activity";
  const std::string login = kSignatureDir + "/suspicious-login";

  // A new revision, alone and with an event on the old one.
  editRuleLine(world, attack, 2000564, [](const std::string& l) { return replaceAll(l, "rev:9;", "rev:10;"); });
  editRuleLine(world, attack, 2000567, [](const std::string& l) { return replaceAll(l, "rev:8;", "rev:9;"); });
  // The event names revision 8 while the file now gives 9, so both must be stored afterwards.
  // 2000564 gets a new revision too but has no event, and its old revision must go.
  addEvent(2000567, 8);
  // Commented out in the new file.
  editRuleLine(world, attack, 2001668, [](const std::string& l) { return "#" + l; });
  // An unchanged active rule whose stored action differs from its line.
  queryValue("UPDATE signature SET sig_action = 'drop' WHERE sig_sid = 2001052");
  // Custom alert (stored action differs) and custom purge.
  queryValue("UPDATE signature SET sig_action = 'disabled' WHERE sig_sid = 2001053");
  // Both lists override the stored state. 2001053 goes back from 'disabled' to alert although its
  // line did not change, whereas 2001052, not listed, keeps its stored 'drop'.
  world.root().writeFile(Paths::kCustomSignatureJson,
                         R"({"version": 1, "sid": {"alert": [2001053], "purge": [2001195]}})");
  // Moved to another classtype without a new revision.
  const std::string moved = lineWithSid(world.signatureFile("suspicious-login"), 2001753);
  // The line was read beforehand, since after this removal it could no longer be found. Its
  // revision stays 4, so the classtype is the one thing that tells of the move.
  editRuleLine(world, login, 2001753, [](const std::string&) { return ""; });
  appendLine(world, activity, replaceAll(moved, "classtype:suspicious-login;", "classtype:misc-activity;"));
  // A new rule, twice, and a new classtype with its file.
  const std::string fresh =
      "alert tcp any any -> $HOME_NET 80 (msg:\"TEST new rule\"; content:\"x\"; classtype:misc-attack; "
      "sid:2999999; rev:1;)";
  appendLine(world, attack, fresh);
  appendLine(world, attack, fresh);
  // The last field is the priority, which must come out as 2 in the row the build makes for this
  // class.
  world.root().writeFile(Paths::kClassificationConfig, world.root().readFile(Paths::kClassificationConfig) +
                                                           "config classification: brand-new,Brand new,2\n");
  world.root().writeFile(kSignatureDir + "/brand-new",
                         "alert udp any any -> any 53 (msg:\"TEST brand new\"; classtype:brand-new; sid:2999998; "
                         "rev:3;)\n");
  // Generated copies: one named by an event, one not.
  DBSignature db;
  ASSERT_TRUE(db.connect());
  // Both copies are made from the same rule and differ in one respect: an event names the first at
  // revision 1. The build must keep that one and delete the other.
  const int kept = db.addModifiedSignature(db.getDefaultSignature(2000565), MODIFIED_SIGNATURE_POLICY);
  const int dropped = db.addModifiedSignature(db.getDefaultSignature(2000565), MODIFIED_SIGNATURE_POLICY);
  addEvent(kept, 1);
  // Clears the stored counts so that correct numbers at the end can come only from a recount by
  // the build.
  queryValue("UPDATE sig_class SET sig_total_count = 0, sig_enabled_count = 0");

  SignatureManager manager;
  manager.buildSignatureDatabase();

  const struct {
    const char* name;
    int sid;
    // An empty set means that the sid must have no row at all; the two fields below are then not
    // read.
    std::set<int> revisions;
    const char* action;     // of the highest revision
    const char* classtype;  // of the highest revision
  } cases[] = {
      {"new revision replaces the old one", 2000564, {10}, "alert", "misc-attack"},
      {"old revision named by an event stays", 2000567, {8, 9}, "alert", "misc-attack"},
      {"commented out in the file", 2001668, {6}, "disabled", "misc-attack"},
      {"unchanged active rule keeps its stored action", 2001052, {8}, "drop", "misc-activity"},
      {"custom alert is written again from its line", 2001053, {7}, "alert", "misc-activity"},
      {"custom purge leaves the table", 2001195, {}, "", ""},
      {"moved without a new revision", 2001753, {4}, "alert", "misc-activity"},
      {"new rule given twice", 2999999, {1}, "alert", "misc-attack"},
      {"rule of a new classtype", 2999998, {3}, "alert", "brand-new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storedRevisions(c.sid), c.revisions);
    // Must come before the checks below: the last element of an empty set cannot be read, and
    // there is no row whose action or classtype could be compared.
    if (c.revisions.empty()) {
      continue;
    }
    // The set is sorted, so its last element is the highest revision: for {8, 9} the action of
    // revision 9 is compared.
    EXPECT_EQ(storedAction(c.sid, *c.revisions.rbegin()), c.action);
    EXPECT_EQ(db.getDefaultSignature(c.sid).classtype, c.classtype);
  }

  EXPECT_EQ(queryValue("SELECT sig_priority FROM sig_class WHERE sig_class_name = 'brand-new'"), "2");
  EXPECT_NO_THROW(db.getModifiedSignature(kept, 1));
  EXPECT_THROW(db.getModifiedSignature(dropped, 1), IPSDataBaseNotFoundException);
  for (const std::string classtype : {"misc-attack", "misc-activity", "brand-new"}) {
    SCOPED_TRACE(classtype);
    // Both counts use this same selection, rules in use that do raise alerts, so they differ only
    // by the disabled ones.
    const std::string rows =
        "FROM signature JOIN sig_class USING (sig_class_id) WHERE sig_class_name = '" + classtype +
        "' AND sig_using AND NOT sig_noalert";
    const int total = std::stoi(queryValue("SELECT count(*) " + rows));
    const int enabled = std::stoi(queryValue("SELECT count(*) " + rows + " AND sig_action <> 'disabled'"));
    EXPECT_GT(total, 0);
    // The enabled count comes first in the pair, the total second. The check above makes sure that
    // two zeros do not pass as agreement.
    EXPECT_EQ(manager.getSignatureCount(classtype), std::make_pair(enabled, total));
  }
}

// Takes away one input at a time. The exception text is general in both cases; for the rule file,
// it is the log line that names the classtype.
TEST(SignatureBuildDbTest, BuildFailsWithoutItsInputs) {
  const struct {
    const char* name;
    const char* missing;  // file removed from the scratch root
    const char* error;
    const char* logged;
  } cases[] = {
      {"classification list", Paths::kClassificationConfig, "Failed to read classification file", "Failed to open"},
      {"rule file of a classtype", "/var/packages/Ormsgard/target/etc/rules/suricata/signatures/misc-attack",
       "Failed to list signature", "Failed to list signature for misc-attack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureWorld world;
    fs::remove(world.root().path(c.missing));
    SignatureManager manager;
    LogCapture log;
    expectSystemError([&] { manager.buildSignatureDatabase(); }, c.error);
    EXPECT_TRUE(log.contains(c.logged));
  }
}

// ---- Re-patching after a rebuild ------------------------------------------------------

TEST(SignatureBuildDbTest, RebuildMovesCopiesWithTheirSignatureAndDropsVanishedOnes) {
  // Both cases must end alike, because policies follow a signature by its sid, whether or not its
  // revision changed with the move.
  const struct {
    const char* name;
    bool newRevision;  // the moved signature also gets a new revision
  } cases[] = {{"moved with the same revision", false}, {"moved with a new revision", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureWorld world;
    std::set<int> oldCopySids;
    std::vector<std::string> attackBefore;
    {
      // This manager lives in an inner block and is gone before the rebuild, so the second one can
      // know the policies only from the database.
      SignatureManager manager;
      manager.addSignaturePolicy(signaturePolicy(2000564, "misc-attack", "drop"));
      manager.addFilterPolicy(filterPolicy(2000564, "misc-attack", "10.0.0.1", "10.0.0.2", "alert"));
      manager.addFilterPolicy(filterPolicy(2000564, "misc-attack", "10.0.0.3", "", "disabled"));
      manager.addFilterPolicy(filterPolicy(2000564, "misc-attack", "", "10.0.0.4", "alert"));
      manager.addFilterPolicy(filterPolicy(2000567, "misc-attack", "", "10.0.0.10", "drop"));
      manager.addSignaturePolicy(signaturePolicy(2001753, "suspicious-login", "alert"));
      manager.addFilterPolicy(filterPolicy(2001753, "suspicious-login", "192.168.1.5", "192.168.1.6", "drop"));
      manager.addSignaturePolicy(signaturePolicy(2001052, "misc-activity", "drop"));
      manager.addFilterPolicy(filterPolicy(2001052, "misc-activity", "10.9.9.9", "", "alert"));
    }
    for (const auto& [rawSid, copy] : copiesInSignatureFolder(world)) {
      // Collected while the old files still stand, for the later check that the new copies do not
      // take over any of these numbers.
      oldCopySids.insert(std::stoi(copy.rule.sid));
    }
    for (const char* suffix : {"_modified", "_filter", "_addition"}) {
      for (const std::string& line : normalizedLines(world.signatureFile("misc-attack", suffix))) {
        // The suffix is put before the line so that a copy landing in a different companion file
        // counts as a difference, even if its text is the same.
        attackBefore.push_back(std::string(suffix) + " " + line);
      }
    }
    // With no old sids, the check for reused numbers would pass without testing anything.
    ASSERT_FALSE(oldCopySids.empty());

    // The new ruleset: 2001753 moves to misc-activity, 2001052 is gone.
    const std::string exploit = kRulesetDir + "/emerging-exploit.rules";
    // The edit goes into the ruleset folder because convertRuleset makes the signature folder anew
    // from it; a change in the signature folder would be lost.
    editRuleLine(world, exploit, 2001753, [&](const std::string& line) {
      const std::string movedLine = replaceAll(line, "classtype:suspicious-login;", "classtype:misc-activity;");
      return c.newRevision ? replaceAll(movedLine, "rev:4;", "rev:5;") : movedLine;
    });
    editRuleLine(world, exploit, 2001052, [](const std::string&) { return ""; });
    convertRuleset();

    LogCapture log;
    SignatureManager manager;
    // The build has to precede the patch: it stores the new classtype and revision of each rule,
    // and the patch places the copies by what is stored then.
    manager.buildSignatureDatabase();
    manager.patchPolicyRule();

    // Every line of the signature folder is a rule line; no temporary file stays.
    for (const auto& entry : fs::directory_iterator(world.root().path(kSignatureDir))) {
      const std::string name = entry.path().filename().string();
      SCOPED_TRACE(name);
      EXPECT_NE(entry.path().extension(), ".tmp");
      size_t lines = 0;
      for (const std::string& line : world.signatureLines(name)) {
        lines += line.empty() ? 0 : 1;
      }
      // Compares parsed records with non-empty lines, so a line that the parser passes over shows
      // up as a smaller number.
      EXPECT_EQ(rulesIn(name).size(), lines);
    }

    // Copies stand where the raw rule now lies.
    const std::multimap<int, CopyLine> copies = copiesInSignatureFolder(world);
    const std::set<std::string> expectAttack{"misc-attack_modified", "misc-attack_filter", "misc-attack_addition"};
    EXPECT_EQ(filesOf(copiesOf(copies, 2000564)), expectAttack);
    // The one filter of 2000567 names a destination and no source, and it needs no addition copy.
    // 2000564 and 2001753 each have a filter on a pair, which does.
    EXPECT_EQ(filesOf(copiesOf(copies, 2000567)),
              (std::set<std::string>{"misc-attack_modified", "misc-attack_filter"}));
    EXPECT_EQ(filesOf(copiesOf(copies, 2001753)),
              (std::set<std::string>{"misc-activity_modified", "misc-activity_filter", "misc-activity_addition"}));
    EXPECT_TRUE(copiesOf(copies, 2001052).empty());
    for (const auto& [rawSid, copy] : copies) {
      EXPECT_EQ(oldCopySids.count(std::stoi(copy.rule.sid)), 0u) << copy.file << " " << copy.rule.sid;
    }
    // A reverse search from position 0 can match only at the start of the line, so this is a
    // prefix test. The raw rule is commented out because its copies now act in its place.
    EXPECT_EQ(lineWithSid(world.signatureFile("misc-activity"), 2001753).rfind("#alert", 0), 0u);
    EXPECT_EQ(lineWithSid(world.signatureFile("suspicious-login"), 2001753), "");

    // The re-made copies of an unaffected classtype are those the policy
    // operations wrote.
    std::vector<std::string> attackAfter;
    for (const char* suffix : {"_modified", "_filter", "_addition"}) {
      for (const std::string& line : normalizedLines(world.signatureFile("misc-attack", suffix))) {
        attackAfter.push_back(std::string(suffix) + " " + line);
      }
    }
    // 2000564 and 2000567 were not touched by the new ruleset, so apart from numbering, blanks and
    // order their copies must equal those that the policy calls wrote one by one.
    EXPECT_EQ(attackAfter, attackBefore);

    // The vanished signature: skipped, no copy row, no file line, its
    // policies kept without a copy reference.
    EXPECT_TRUE(log.contains("Failed to find raw rule for sid 2001052, skip"));
    DBSignature db;
    ASSERT_TRUE(db.connect());
    EXPECT_FALSE(db.isModifiedSignatureExist(2001052));
    for (const auto& entry : fs::directory_iterator(world.root().path(kSignatureDir))) {
      EXPECT_EQ(lineWithSid(world.root().readFile(kSignatureDir + "/" + entry.path().filename().string()), 2001052),
                "");
    }
    DBPolicy policies;
    ASSERT_TRUE(policies.connect());
    // The empty classtype and action show that the sid is what finds the policy. It outlives its
    // signature, while its copies do not.
    EXPECT_TRUE(policies.isSignaturePolicyExist(signaturePolicy(2001052, "", "")));
    const FilterPolicy vanished = policies.getFilterPolicy(2001052, "10.9.9.9", "");
    EXPECT_EQ(vanished.filter_sid, -1);
    EXPECT_EQ(vanished.filter_rev, -1);

    // Every other filter policy names its new filter copy, revision 1.
    for (const FilterPolicy& listed : policies.listFilterPolicy()) {
      if (listed.sid == 2001052) {
        continue;
      }
      SCOPED_TRACE(std::to_string(listed.sid) + " " + listed.ip_src + " -> " + listed.ip_dst);
      // Read again by its key of sid, source and destination, to see the stored reference to the
      // copy.
      const FilterPolicy stored = policies.getFilterPolicy(listed.sid, listed.ip_src, listed.ip_dst);
      EXPECT_EQ(stored.filter_rev, 1);
      // Taken from the signature table after the build, so for 2001753 the copy is sought in
      // misc-activity_filter and not in the file of its former class.
      const std::string classtype = db.getDefaultSignature(listed.sid).classtype;
      const std::string copyLine = lineWithSid(world.signatureFile(classtype, "_filter"), stored.filter_sid);
      EXPECT_NE(copyLine, "");
      EXPECT_EQ(db.getRawSid(stored.filter_sid), listed.sid);
      EXPECT_EQ(db.getModifiedSignature(stored.filter_sid, 1).type, MODIFIED_SIGNATURE_FILTER);
      EXPECT_EQ(stored.class_name, classtype);
    }

    // The moved signature's policies follow it; the table has its policy actions.
    for (const SignaturePolicy& policy : policies.listSignaturePolicy()) {
      if (policy.sid == 2001753) {
        EXPECT_EQ(policy.class_name, "misc-activity");
      }
    }
    EXPECT_EQ(db.getDefaultSignature(2001753).classtype, "misc-activity");
    // This is the row of the raw rule, not of a copy: the policy's action must stand there too.
    EXPECT_EQ(storedAction(2000564, 9), "drop");
  }
}

// Every file of the signature folder with its content.
std::map<std::string, std::string> signatureFolder(SignatureWorld& world) {
  // Comparing two of these maps reveals a file added or removed as well as changed content.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(world.root().path(kSignatureDir))) {
    const std::string name = entry.path().filename().string();
    files[name] = world.signatureFile(name);
  }
  return files;
}

TEST(SignatureBuildDbTest, PatchWithoutPoliciesOnlyRecounts) {
  SignatureWorld world;
  const std::map<std::string, std::string> before = signatureFolder(world);
  const std::string total = queryValue("SELECT sig_total_count FROM sig_class WHERE sig_class_name = 'attempted-dos'");
  // The total was read just before. Clearing the counts makes the patch produce the same number
  // again, which would not show if the old value were still there.
  queryValue("UPDATE sig_class SET sig_total_count = 0, sig_enabled_count = 0");
  const size_t runsBefore = world.root().programRuns().size();

  SignatureManager manager;
  manager.patchPolicyRule();

  EXPECT_EQ(signatureFolder(world), before);
  // An equal count means that no external program ran, so files were not even rewritten with the
  // same content.
  EXPECT_EQ(world.root().programRuns().size(), runsBefore);
  EXPECT_EQ(queryValue("SELECT sig_total_count FROM sig_class WHERE sig_class_name = 'attempted-dos'"), total);
  EXPECT_NE(total, "0");
}

// Whether an address matches a rule address expression. A variable or
// "any" stands for every address; a list matches when one of its positive
// members does (or it has none) and none of its negated members does.
bool matchesAddress(const std::string& expression, const std::string& address) {
  if (expression.empty()) {
    return false;
  }
  if (expression[0] == '!') {
    return !matchesAddress(expression.substr(1), address);
  }
  if (expression[0] != '[') {
    // Addresses are compared as text, without prefix lengths, which is enough for the plain
    // addresses of the test grid. Since a variable matches everything, a negated variable matches
    // nothing.
    return expression == "any" || expression[0] == '$' || expression == address;
  }
  std::vector<std::string> items;
  int depth = 0;
  std::string item;
  for (const char ch : expression.substr(1, expression.size() - 2)) {
    depth += ch == '[' ? 1 : ch == ']' ? -1 : 0;
    if (ch == ',' && depth == 0) {
      items.push_back(item);
      item.clear();
      continue;
    }
    item += ch;
  }
  items.push_back(item);
  bool anyPositive = false;
  bool positiveMatch = false;
  for (const std::string& member : items) {
    if (member[0] == '!') {
      if (!matchesAddress(member, address)) {
        return false;
      }
      continue;
    }
    anyPositive = true;
    positiveMatch = positiveMatch || matchesAddress(member, address);
  }
  return !anyPositive || positiveMatch;
}

// The action that the policy precedence gives to a packet of one signature:
// its pair filter, else a filter on its source alone, else a filter on its
// destination alone, else a filter on neither address, else the signature
// policy, else the ruleset's action.
std::string expectedAction(const std::vector<FilterPolicy>& filters, const std::string& policyAction,
                           const std::string& x, const std::string& y) {
  const std::string none;
  // The pairs are tried from the most to the least specific, and the first filter found decides.
  // With s1 to d1 "drop" and s1 alone "alert", a packet s1 to d1 gives drop, s1 to d2 gives alert,
  // and s2 to d1 falls through to the signature policy.
  for (const auto& wanted : {std::make_pair(x, y), std::make_pair(x, none), std::make_pair(none, y),
                             std::make_pair(none, none)}) {
    for (const FilterPolicy& filter : filters) {
      if (filter.ip_src == wanted.first && filter.ip_dst == wanted.second) {
        return filter.action;
      }
    }
  }
  return policyAction.empty() ? "alert" : policyAction;
}

TEST(SignatureBuildDbTest, RepatchedCopiesGiveOneActionPerAddressPair) {
  const std::string s1 = "10.0.0.1", s2 = "10.0.0.3", d1 = "10.0.0.2", d2 = "10.0.0.4";
  const struct {
    const char* name;
    int sid;
    const char* classtype;
    const char* policyAction;  // "" for no signature policy
    std::vector<FilterPolicy> filters;
  } cases[] = {
      {"one source paired with two destinations", 2000564, "misc-attack", "drop",
       {filterPolicy(2000564, "misc-attack", s1, d1, "alert"), filterPolicy(2000564, "misc-attack", s1, d2, "alert")}},
      {"source filtered alone and in a pair", 2000567, "misc-attack", "",
       {filterPolicy(2000567, "misc-attack", s1, d1, "drop"), filterPolicy(2000567, "misc-attack", s1, "", "alert")}},
      {"destination alone, pair on it, source alone", 2001753, "suspicious-login", "disabled",
       {filterPolicy(2001753, "suspicious-login", "", d1, "drop"),
        filterPolicy(2001753, "suspicious-login", s2, d1, "alert"),
        filterPolicy(2001753, "suspicious-login", s1, "", "drop")}},
      {"every kind twice", 2001754, "suspicious-login", "",
       {filterPolicy(2001754, "suspicious-login", s1, d1, "drop"),
        filterPolicy(2001754, "suspicious-login", s2, d2, "alert"),
        filterPolicy(2001754, "suspicious-login", s1, "", "disabled"),
        filterPolicy(2001754, "suspicious-login", "", d2, "drop"),
        filterPolicy(2001754, "suspicious-login", "", d1, "alert")}},
      {"signature policy without filters", 2008518, "attempted-user", "drop", {}},
      {"filter on neither address", 2000566, "suspicious-login", "alert",
       {filterPolicy(2000566, "suspicious-login", s1, d1, "drop"),
        filterPolicy(2000566, "suspicious-login", "", "", "drop"),
        filterPolicy(2000566, "suspicious-login", s2, "", "alert")}},
  };
  // One world and one patch serve the whole table, which works because each case uses a sid of its
  // own.
  SignatureWorld world;
  {
    DBPolicy policies;
    ASSERT_TRUE(policies.connect());
    for (const auto& c : cases) {
      if (*c.policyAction != '\0') {
        // Policies go straight into the tables, without the manager, so the copies examined below
        // all come from the patch.
        policies.addSignaturePolicy(signaturePolicy(c.sid, c.classtype, c.policyAction));
      }
      for (const FilterPolicy& filter : c.filters) {
        policies.addFilterPolicy(filter);
      }
    }
  }
  SignatureManager manager;
  manager.patchPolicyRule();

  const std::multimap<int, CopyLine> copies = copiesInSignatureFolder(world);
  const std::vector<std::string> grid{s1, s2, d1, d2, "10.9.9.9"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CopyLine> ofSid = copiesOf(copies, c.sid);
    // The raw line must be commented out in each case, even for a signature policy without
    // filters; an active one would fire beside the copies.
    EXPECT_EQ(lineWithSid(world.signatureFile(c.classtype), c.sid).rfind('#', 0), 0u);
    for (const std::string& x : grid) {
      for (const std::string& y : grid) {
        SCOPED_TRACE(x + " -> " + y);
        // Only active lines fire; a disabled outcome is no line at all.
        std::vector<std::string> fired;
        for (const CopyLine& copy : ofSid) {
          if (copy.rule.state == RULE_STATE_ACTIVE && matchesAddress(copy.rule.ip_src, x) &&
              matchesAddress(copy.rule.ip_dst, y)) {
            fired.push_back(Utils::SignatureUtils::getRuleAction(copy.rule.action));
          }
        }
        const std::string expected = expectedAction(c.filters, c.policyAction, x, y);
        if (expected == "disabled") {
          EXPECT_TRUE(fired.empty()) << fired.size() << " lines fire";
          continue;
        }
        // No line would be a gap between the copies, two an overlap in which one packet gets two
        // actions. The size must be right before the element is read.
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired[0], expected);
      }
    }
  }
}

// Addition rules stored by an earlier run (kept, say, because events name
// them) leave the addition files before the new ones are written, in every
// classtype, and only theirs.
TEST(SignatureBuildDbTest, RepatchReplacesTheAdditionLinesOfStoredCopies) {
  SignatureWorld world;
  {
    DBPolicy policies;
    ASSERT_TRUE(policies.connect());
    policies.addFilterPolicy(filterPolicy(2000564, "misc-attack", "10.0.0.1", "10.0.0.2", "drop"));
    policies.addFilterPolicy(filterPolicy(2000564, "misc-attack", "10.0.0.1", "10.0.0.4", "alert"));
    policies.addFilterPolicy(filterPolicy(2000567, "misc-attack", "10.0.0.3", "10.0.0.2", "drop"));
    policies.addFilterPolicy(filterPolicy(2001753, "suspicious-login", "10.0.0.5", "10.0.0.6", "alert"));
  }
  // Its sid lies in the range of the copies but has no row in modified_signature, so the patch
  // must leave the line alone.
  const std::string unrelated = "alert tcp any any -> any any (msg:\"ET other\"; sid:4999999; rev:1;)";
  appendLine(world, kSignatureDir + "/misc-attack_addition", unrelated);
  const auto additionFiles = [&] {
    return world.signatureFile("misc-attack", "_addition") + world.signatureFile("suspicious-login", "_addition");
  };
  const auto additionSids = [](const std::string& after) {
    // `after` is an exclusive lower bound: "0" takes in every stored addition copy, and the
    // highest sid of the first run leaves just those of the second.
    return queryValue("SELECT string_agg(sig_sid::text, ',' ORDER BY sig_sid) FROM modified_signature WHERE type IN "
                      "(3, 4) AND sig_sid > " + after);
  };
  // The sids are joined in file order, misc-attack first, and then compared with a list sorted by
  // number. The comparison therefore also requires copies to be numbered in the order in which
  // they are written.
  const auto sidsInFiles = [&] {
    std::string sids;
    for (const char* classtype : {"misc-attack", "suspicious-login"}) {
      for (const _rule_info& rule : rulesIn(std::string(classtype) + "_addition")) {
        if (rule.sid != "4999999") {
          sids += (sids.empty() ? "" : ",") + rule.sid;
        }
      }
    }
    return sids;
  };

  SignatureManager().patchPolicyRule();
  const std::vector<std::string> first = normalizedLines(additionFiles());
  ASSERT_EQ(sidsInFiles(), additionSids("0"));
  // Must be read between the two runs, as it marks where the numbers of the second run begin.
  const std::string lastOfFirstRun = queryValue("SELECT max(sig_sid) FROM modified_signature");

  SignatureManager().patchPolicyRule();

  EXPECT_EQ(normalizedLines(additionFiles()), first);
  EXPECT_EQ(sidsInFiles(), additionSids(lastOfFirstRun));
  // The sample goes through the same normalization, since its sid and revision are blanked in
  // `first` too. As the second run gave equal lines, the count of one holds after both.
  EXPECT_EQ(std::count(first.begin(), first.end(), normalizedLines(unrelated + "\n").at(0)), 1);
}

TEST(SignatureBuildDbTest, PatchFailsWhenARuleFileCannotBeWritten) {
  const struct {
    const char* name;
    bool failMove;           // /bin/mv exits non-zero
    const char* failCall;    // platform call forced to fail, "" for none
    const char* error;
  } cases[] = {
      {"classtype file rewrite", true, "", "Failed to disable rules"},
      {"append of the copies", false, "KLIBCFileAddLine", "Failed to append rule copies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureWorld world;
    {
      DBPolicy policies;
      ASSERT_TRUE(policies.connect());
      policies.addSignaturePolicy(signaturePolicy(2000564, "misc-attack", "drop"));
    }
    const std::string classFile = world.signatureFile("misc-attack");
    arrangeWriteFailure(world, c.failMove, c.failCall);
    SignatureManager manager;
    expectSystemError([&] { manager.patchPolicyRule(); }, c.error);
    // Comes before the files are read back, so that a failure still armed cannot disturb the
    // checks or the next case.
    kivo::platform::testing::resetFailures();
    // Checked for the failed rewrite only. Disabling the raw lines comes before the append, so
    // when the append fails the classtype file has already been changed.
    if (c.failMove) {
      EXPECT_EQ(world.signatureFile("misc-attack"), classFile);
    }
    EXPECT_EQ(world.signatureFile("misc-attack", "_modified"), "");
  }
}

// ---- Default actions of the settings file ---------------------------------------------------

TEST(SignatureBuildDbTest, PatchRuleAppliesTheDefaultActionExceptWhereASignaturePolicyRules) {
  // The action depends on the value and on the prevention flag: "drop" holds with prevention and
  // becomes "alert" without it. "rejectx" still counts as "reject", while an unknown word falls
  // back to "alert".
  const struct {
    const char* value;
    bool prevention;
    const char* action;
  } cases[] = {
      {"drop", true, "drop"},     {"drop", false, "alert"}, {"pass", true, "pass"},
      {"rejectx", false, "reject"}, {"whatever", true, "alert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.prevention ? " with prevention" : ""));
    SignatureWorld world;
    const std::string attack = kSignatureDir + "/misc-attack";
    // A rule line without a revision.
    appendLine(world, attack,
               "alert tcp any any -> $HOME_NET 81 (msg:\"TEST no revision\"; classtype:misc-attack; sid:2999997;)");
    {
      DBPolicy policies;
      ASSERT_TRUE(policies.connect());
      // 2000564 gets a signature policy, which must withstand the default action. 2000567 gets
      // just a filter, so its copies for the remaining traffic have to follow the default.
      policies.addSignaturePolicy(signaturePolicy(2000564, "misc-attack", "drop"));
      policies.addFilterPolicy(filterPolicy(2000567, "misc-attack", "10.0.0.1", "10.0.0.2", "disabled"));
    }
    SignatureManager manager;
    // Makes the copies first, at revision 1, so that patchRule has lines to change.
    manager.patchPolicyRule();
    world.root().writeFile(Paths::kSignatureConf, std::string("[misc-attack]\ndefault_action=") + c.value +
                                                      "\n[policy-violation]\nenabled=yes\n");
    // A later section without a default action keeps its file.
    const std::string violationBefore = world.signatureFile("policy-violation");
    DBSignature db;
    ASSERT_TRUE(db.connect());
    const int policyCopy = db.getModifiedSignature(std::set<int>{2000564}, MODIFIED_SIGNATURE_POLICY).at(0).sig_sid;
    std::set<int> followers;
    for (const int type :
         {MODIFIED_SIGNATURE_POLICY, MODIFIED_SIGNATURE_ADDITION_SRC, MODIFIED_SIGNATURE_ADDITION_DST}) {
      for (const ModifiedSignature& copy : db.getModifiedSignature(std::set<int>{2000567}, type)) {
        followers.insert(copy.sig_sid);
      }
    }
    // The filter on a pair leaves three copies that carry the rule's ordinary action: the policy
    // copy and one addition for each side. The filter copy itself is left out, as its action comes
    // from the filter.
    ASSERT_EQ(followers.size(), 3u);

    manager.patchRule(c.prevention);

    // The blank ends the word, so an action that merely begins with the same letters does not
    // match.
    const std::string wordActive = std::string(c.action) + " ";
    for (const std::string& line : world.signatureLines("misc-attack")) {
      SCOPED_TRACE(line);
      // A rule without a revision must not gain an invented one when its line is rewritten.
      EXPECT_EQ(line.find("rev:0;"), std::string::npos);
      if (line[0] == '#') {
        continue;
      }
      EXPECT_EQ(line.rfind(wordActive, 0), 0u);
    }
    EXPECT_EQ(lineWithSid(world.signatureFile("misc-attack"), 2999997).find("rev:"), std::string::npos);
    EXPECT_EQ(world.signatureFile("policy-violation"), violationBefore);

    const std::string companions =
        world.signatureFile("misc-attack", "_modified") + world.signatureFile("misc-attack", "_addition");
    for (const int sid : followers) {
      SCOPED_TRACE(sid);
      const std::string line = lineWithSid(companions, sid);
      // A copy whose action changes goes from revision 1 to 2, in the file as well as in the
      // table.
      EXPECT_NE(line.find(" rev:2;"), std::string::npos) << line;
      EXPECT_NE(line.find(wordActive), std::string::npos) << line;
      EXPECT_EQ(db.getModifiedSignature(sid, 2).sig_action, c.action);
    }
    const std::string policyLine = lineWithSid(world.signatureFile("misc-attack", "_modified"), policyCopy);
    // The copy under a signature policy keeps its action and revision 1, and the table must have
    // no revision 2 of it.
    EXPECT_EQ(policyLine.rfind("drop ", 0), 0u) << policyLine;
    EXPECT_NE(policyLine.find(" rev:1;"), std::string::npos);
    EXPECT_THROW(db.getModifiedSignature(policyCopy, 2), IPSDataBaseNotFoundException);

    // The default is recorded with the raw rule of 2000567 as well, not just in its copies.
    EXPECT_EQ(queryValue("SELECT sig_default_action FROM signature WHERE sig_sid = 2000567"), c.action);
    EXPECT_EQ(storedAction(2000564, 9), "drop");
  }
}

TEST(SignatureBuildDbTest, PatchRuleFailures) {
  const struct {
    const char* name;
    bool writeSettings;
    bool failMove;
    const char* failCall;
    const char* error;
  } cases[] = {
      {"no settings file", false, false, "", "/var/packages/Ormsgard/etc/signature.conf is not exist"},
      {"section cannot be read", true, false, "KLIBCFileGetSection", "Failed to get section from file"},
      {"classtype file cannot be rewritten", true, true, "", "Failed to set rules action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignatureWorld world;
    // Without this step the world has no settings file, which is what the first case needs.
    if (c.writeSettings) {
      world.root().writeFile(Paths::kSignatureConf, "[misc-attack]\ndefault_action=drop\n");
    }
    const std::string before = world.signatureFile("misc-attack");
    arrangeWriteFailure(world, c.failMove, c.failCall);
    SignatureManager manager;
    expectSystemError([&] { manager.patchRule(true); }, c.error);
    kivo::platform::testing::resetFailures();
    // Whichever step fails, the classtype file must be left as it was, so a failed patch does not
    // leave lines half changed.
    EXPECT_EQ(world.signatureFile("misc-attack"), before);
  }
}

}  // namespace
