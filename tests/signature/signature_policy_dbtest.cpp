// The policy operations against the sample ruleset: what each kind of
// policy writes into the policy tables, the generated-copy table, the four
// rule files of the classtype and the signature table, after add, update
// and delete.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/signature/policy_fixture.h"
#include "tests/support/policy_request.h"
#include "utils/paths.h"
#include "utils/signature_utils.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::_rule_info;
using KIVO::IPS::Signature::ClassPolicy;
using KIVO::IPS::Signature::FilterPolicy;
using KIVO::IPS::Signature::SignaturePolicy;
using KIVO::IPS::Utils::SignatureUtils;

// One generated line as the tests compare it: copy type, addresses, action
// text and whether the line is active.
using Line = std::tuple<int, std::string, std::string, std::string, bool>;

// Each test works on one inbound rule of the sample ruleset and follows its lines through the
// classtype's files. A line's type says what it is: 0 the rule's own line, 1 the main copy, 2 a
// filter's copy, 3 the addition by source and 4 the addition by destination. Once a policy exists,
// the own line is commented and the generated lines act in its place, so the helpers check the two
// sides separately.
class SignaturePolicyTest : public PolicyEngineTest {
 protected:
  // The base set-up comes first because the rule and the counts are read from what it prepares.
  // The counts must be taken before any policy is added, as later checks measure against them.
  void SetUp() override {
    PolicyEngineTest::SetUp();
    raw = inboundRule();
    rawSid = std::stoi(raw.sid);
    classtype = raw.classtype;
    rawAction = SignatureUtils::getRuleAction(raw.action);
    initialCounts = counts(classtype);
  }

  // The generated lines of the raw sid (types 1 to 4), sorted.
  std::vector<Line> copies() const {
    // Type 0 is the rule's own line, which expectRawLineCommented checks separately.
    std::vector<Line> found;
    for (const auto& [line, type] : signatureLines(classtype, rawSid)) {
      if (type != 0) {
        found.emplace_back(type, line.ip_src, line.ip_dst, SignatureUtils::getRuleAction(line.action),
                           line.state == KIVO::IPS::RULE_STATE_ACTIVE);
      }
    }
    // The order within the files is not part of the comparison, so expected lists have to be
    // sorted the same way: by type, then source, destination, action and state.
    std::sort(found.begin(), found.end());
    return found;
  }

  // The raw sid's own line in the classtype file is there once, commented.
  void expectRawLineCommented() const {
    // The line is kept as a comment, not removed. If it stayed active, it would match the same
    // traffic as its copy. The fatal size check protects own[0], but it leaves just this helper;
    // the calling test goes on.
    const std::vector<_rule_info> own = linesOf(classtype, "", rawSid);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].state, KIVO::IPS::RULE_STATE_COMMENTED);
  }

  // The main copy's line: exactly one, returned.
  _rule_info mainCopy() const {
    // A fatal assertion cannot be used in a function that returns a value, so a wrong count is
    // recorded as a failure and an empty rule is returned when there is no main copy.
    std::vector<_rule_info> mains;
    for (const auto& [line, type] : signatureLines(classtype, rawSid)) {
      if (type == 1) {
        mains.push_back(line);
      }
    }
    EXPECT_EQ(mains.size(), 1u);
    return mains.empty() ? _rule_info() : mains[0];
  }

  void expectConsistent() const {
    expectFilesParse(classtype);
    expectRowsMatchLines(classtype, rawSid);
  }

  // Taken before any policy, so its addresses and action are what a copy returns to once its
  // policies are gone.
  _rule_info raw;
  int rawSid = 0;
  std::string classtype;
  std::string rawAction;
  // Text of the form "enabled:total", for example "30:40".
  std::string initialCounts;
};

// ---- The layout of the generated lines ------------------------------------------

TEST_F(SignaturePolicyTest, CopiesCarryTheExclusionFormsOfTheirFilters) {
  const std::string S = "$EXTERNAL_NET";
  const std::string D = "$HOME_NET";
  const struct {
    const char* name;
    // Without a value no signature policy is added, and the main copy and the additions keep the
    // raw action, "alert".
    std::optional<std::string> signatureAction;
    std::vector<FilterPolicy> filters;  // sid filled in below
    std::vector<Line> expected;
  } cases[] = {
      {"signature policy alone keeps the raw addresses",
       "drop",
       {},
       {{1, S, D, "drop", true}}},
      {"unchange keeps the raw action",
       "unchange",
       {},
       {{1, S, D, "alert", true}}},
      {"one source, two destinations, with a signature policy",
       "drop",
       {filterPolicy(0, "10.0.0.1", "192.168.0.10", "alert"), filterPolicy(0, "10.0.0.1", "192.168.0.2", "disabled")},
       {{1, "[" + S + ",![10.0.0.1]]", "[" + D + ",![192.168.0.10,192.168.0.2]]", "drop", true},
        {2, "[10.0.0.1,!$HOME_NET]", "[192.168.0.10,![any,!$HOME_NET]]", "alert", true},
        {2, "[10.0.0.1,!$HOME_NET]", "[192.168.0.2,![any,!$HOME_NET]]", "disabled", false},
        {3, "[10.0.0.1,!$HOME_NET]", "[" + D + ",![192.168.0.10,192.168.0.2]]", "drop", true},
        {4, "[" + S + ",![10.0.0.1]]", "[192.168.0.10,![any,!$HOME_NET]]", "drop", true},
        {4, "[" + S + ",![10.0.0.1]]", "[192.168.0.2,![any,!$HOME_NET]]", "drop", true}}},
      {"a pair and its source alone: no addition by source",
       {},
       {filterPolicy(0, "10.0.0.1", "192.168.0.10", "drop"), filterPolicy(0, "10.0.0.1", "", "drop")},
       {{1, "[" + S + ",![10.0.0.1]]", "[" + D + ",![192.168.0.10]]", "alert", true},
        {2, "[10.0.0.1,!$HOME_NET]", "[192.168.0.10,![any,!$HOME_NET]]", "drop", true},
        {2, "[10.0.0.1,!$HOME_NET]", "[" + D + ",![192.168.0.10]]", "drop", true},
        {4, "[" + S + ",![10.0.0.1]]", "[192.168.0.10,![any,!$HOME_NET]]", "alert", true}}},
      {"a source alone and a destination alone",
       {},
       {filterPolicy(0, "10.0.0.1", "", "drop"), filterPolicy(0, "", "192.168.0.10", "disabled")},
       {{1, "[" + S + ",![10.0.0.1]]", "[" + D + ",![192.168.0.10]]", "alert", true},
        {2, "[10.0.0.1,!$HOME_NET]", D, "drop", true},
        {2, "[" + S + ",![10.0.0.1]]", "[192.168.0.10,![any,!$HOME_NET]]", "disabled", false}}},
      {"a pair and another destination alone",
       {},
       {filterPolicy(0, "10.0.0.1", "192.168.0.10", "drop"), filterPolicy(0, "", "192.168.0.2", "drop")},
       {{1, "[" + S + ",![10.0.0.1]]", "[" + D + ",![192.168.0.10,192.168.0.2]]", "alert", true},
        {2, "[10.0.0.1,!$HOME_NET]", "[192.168.0.10,![any,!$HOME_NET]]", "drop", true},
        {2, S, "[192.168.0.2,![any,!$HOME_NET]]", "drop", true},
        {3, "[10.0.0.1,!$HOME_NET]", "[" + D + ",![192.168.0.10,192.168.0.2]]", "alert", true},
        {4, "[" + S + ",![10.0.0.1]]", "[192.168.0.10,![any,!$HOME_NET]]", "alert", true}}},
      {"excluded addresses in text order",
       "drop",
       {filterPolicy(0, "10.0.0.2", "", "alert"), filterPolicy(0, "10.0.0.10", "", "alert")},
       {{1, "[" + S + ",![10.0.0.10,10.0.0.2]]", D, "drop", true},
        {2, "[10.0.0.10,!$HOME_NET]", D, "alert", true},
        {2, "[10.0.0.2,!$HOME_NET]", D, "alert", true}}},
      {"a filter on neither address hands its action to the main copy",
       "alert",
       {filterPolicy(0, "", "", "drop")},
       {{1, S, D, "drop", true}, {2, S, D, "disabled", false}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Copies and policies build up with each call, so every case needs its own fresh state;
    // filters left from an earlier case would appear as further exclusions.
    SetUpFresh();
    if (test.signatureAction) {
      manager->addSignaturePolicy(signaturePolicy(rawSid, *test.signatureAction));
    }
    // Taken by value because the table is const and its entries carry sid 0 until the fixture's
    // rule is known.
    for (FilterPolicy filter : test.filters) {
      filter.sid = rawSid;
      manager->addFilterPolicy(filter);
    }
    std::vector<Line> expected = test.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(copies(), expected);
    // This holds for the cases with filters alone too: one filter is enough to move the signature
    // from its own line to generated ones.
    expectRawLineCommented();
    expectConsistent();
  }
}

// ---- Signature policies ----------------------------------------------------------

TEST_F(SignaturePolicyTest, SignaturePolicyLivesThroughAddUpdateAndDelete) {
  // Each of the four actions occurs once as the added and once as the updated one.
  const struct {
    const char* added;
    const char* updated;
  } cases[] = {{"drop", "alert"}, {"disabled", "drop"}, {"unchange", "disabled"}, {"alert", "unchange"}};
  // The policy table keeps the word "unchange", while the copy and the signature table show the
  // raw action. The checks below therefore compare the policy with the plain action and the rest
  // with shown().
  const auto shown = [&](const std::string& action) { return action == "unchange" ? rawAction : action; };
  // Disabling takes one signature out of the enabled count. From "30:40" a "disabled" policy gives
  // "29:40"; alert and drop leave it at 30.
  const auto enabledDelta = [&](const std::string& action) { return shown(action) == "disabled" ? -1 : 0; };
  // total keeps its colon, so the expected text is put together by simple concatenation.
  const int enabled = std::stoi(initialCounts.substr(0, initialCounts.find(':')));
  const std::string total = initialCounts.substr(initialCounts.find(':'));

  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.added) + " then " + test.updated);
    SetUpFresh();

    manager->addSignaturePolicy(signaturePolicy(rawSid, test.added));
    EXPECT_EQ(policyAction(rawSid), test.added);
    EXPECT_EQ(queryValue("SELECT sig_name FROM policy_signature WHERE raw_sid = " + raw.sid), raw.msg);
    const _rule_info added = mainCopy();
    EXPECT_GE(std::stoi(added.sid), 4000000);
    EXPECT_EQ(added.rev, 1);
    EXPECT_EQ(SignatureUtils::getRuleAction(added.action), shown(test.added));
    EXPECT_EQ(signatureAction(rawSid), shown(test.added));
    // The delta is applied to the initial count, not to the previous step's, so a recount that
    // drifted over several operations would show.
    EXPECT_EQ(counts(classtype), std::to_string(enabled + enabledDelta(test.added)) + total);
    expectRawLineCommented();
    expectConsistent();

    manager->updateSignaturePolicy(signaturePolicy(rawSid, test.updated));
    EXPECT_EQ(policyAction(rawSid), test.updated);
    const _rule_info updated = mainCopy();
    // An update keeps the copy's sid and raises its revision; a new sid here would mean a second
    // copy had been made.
    EXPECT_EQ(updated.sid, added.sid);
    EXPECT_EQ(updated.rev, 2);
    EXPECT_EQ(SignatureUtils::getRuleAction(updated.action), shown(test.updated));
    EXPECT_EQ(signatureAction(rawSid), shown(test.updated));
    EXPECT_EQ(counts(classtype), std::to_string(enabled + enabledDelta(test.updated)) + total);
    expectConsistent();

    // The deletion succeeds although the action passed differs from the stored one.
    manager->deleteSignaturePolicy(signaturePolicy(rawSid, "unchange"));
    EXPECT_EQ(policyAction(rawSid), "");
    const _rule_info deleted = mainCopy();
    // Deleting the policy does not delete the copy. It stays under the same sid as revision 3 with
    // the raw action, and the rule's own line remains commented.
    EXPECT_EQ(deleted.sid, added.sid);
    EXPECT_EQ(deleted.rev, 3);
    EXPECT_EQ(SignatureUtils::getRuleAction(deleted.action), rawAction);
    EXPECT_EQ(signatureAction(rawSid), rawAction);
    EXPECT_EQ(counts(classtype), initialCounts);
    expectRawLineCommented();
    expectConsistent();
  }
}

TEST_F(SignaturePolicyTest, GeneratedSidOfACopyStandsForItsSignature) {
  manager->addSignaturePolicy(signaturePolicy(rawSid, "drop"));
  // This sid is still valid for the deletion further down, because an update rewrites the copy
  // under the same sid.
  const int copySid = std::stoi(mainCopy().sid);
  SignaturePolicy byCopy = signaturePolicy(copySid, "alert");
  EXPECT_TRUE(manager->isSignaturePolicyExist(byCopy));
  manager->updateSignaturePolicy(byCopy);
  // Read by the raw sid: the request named the copy, yet the policy of the original signature
  // changed.
  EXPECT_EQ(policyAction(rawSid), "alert");
  manager->deleteSignaturePolicy(byCopy);
  // The question is asked with the raw sid, so a deletion that had merely missed the copy's sid
  // would be noticed.
  EXPECT_FALSE(manager->isSignaturePolicyExist(signaturePolicy(rawSid, "alert")));
  expectConsistent();
}

// The signature policy's "drop" had reached types 1, 3 and 4. After the deletion these return to
// the raw action, while the type 2 line keeps the filter's "alert". The exclusions stay, since
// they come from the filter.
TEST_F(SignaturePolicyTest, DeletedSignaturePolicyLeavesTheFiltersInForce) {
  manager->addSignaturePolicy(signaturePolicy(rawSid, "drop"));
  manager->addFilterPolicy(filterPolicy(rawSid, "10.0.0.1", "192.168.0.10", "alert"));
  manager->deleteSignaturePolicy(signaturePolicy(rawSid, "unchange"));
  const std::string S = "[$EXTERNAL_NET,![10.0.0.1]]";
  const std::string D = "[$HOME_NET,![192.168.0.10]]";
  std::vector<Line> expected = {{1, S, D, rawAction, true},
                                {2, "[10.0.0.1,!$HOME_NET]", "[192.168.0.10,![any,!$HOME_NET]]", "alert", true},
                                {3, "[10.0.0.1,!$HOME_NET]", D, rawAction, true},
                                {4, S, "[192.168.0.10,![any,!$HOME_NET]]", rawAction, true}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(copies(), expected);
  expectConsistent();
}

TEST_F(SignaturePolicyTest, MissingMainCopyIsMadeAgain) {
  manager->addSignaturePolicy(signaturePolicy(rawSid, "drop"));
  const std::string oldSid = mainCopy().sid;
  // The companion file lost its lines (the signature folder was rebuilt
  // without re-patching) and the raw line is active again.
  world.root().writeFile(std::string(KIVO::IPS::Paths::kSignatureDir) + "/" + classtype + "_modified", "");
  // Read and edited as text, so the rest of the classtype file stays byte for byte as it was.
  std::string classFile = world.signatureFile(classtype);
  // The semicolon closes the number; without it the search could stop at a longer sid that begins
  // with the same digits.
  const size_t own = classFile.find("sid:" + raw.sid + ";");
  ASSERT_NE(own, std::string::npos);
  const size_t lineStart = classFile.rfind('\n', own) + 1;  // npos + 1 is 0
  // The erase below takes one character, so it must be known to be the comment mark and not the
  // first letter of the rule.
  ASSERT_EQ(classFile[lineStart], '#');
  classFile.erase(lineStart, 1);
  world.root().writeFile(std::string(KIVO::IPS::Paths::kSignatureDir) + "/" + classtype, classFile);

  // Confirms the starting state. If the line were still commented, the check after the update
  // would pass without the update having done anything.
  ASSERT_EQ(linesOf(classtype, "", rawSid)[0].state, KIVO::IPS::RULE_STATE_ACTIVE);

  manager->updateSignaturePolicy(signaturePolicy(rawSid, "alert"));
  const _rule_info made = mainCopy();
  // The policy exists but its line is gone, so the update makes a new copy with a new sid and
  // revision 1 instead of a further revision of the old one.
  EXPECT_NE(made.sid, oldSid);
  EXPECT_EQ(made.rev, 1);
  EXPECT_EQ(SignatureUtils::getRuleAction(made.action), "alert");
  expectRawLineCommented();
  expectConsistent();
}

// ---- Filter policies -----------------------------------------------------------------

TEST_F(SignaturePolicyTest, FilterPolicyLivesThroughAddUpdateAndDelete) {
  manager->addFilterPolicy(filterPolicy(rawSid, "10.0.0.1", "", "drop"));
  // The lambda limits the table object's life to this one read. Its check is non-fatal because the
  // lambda returns a value.
  const FilterPolicy stored = [&] {
    KIVO::IPS::Signature::DBPolicy table;
    EXPECT_TRUE(table.connect());
    return table.getFilterPolicy(rawSid, "10.0.0.1", "");
  }();
  EXPECT_EQ(stored.filter_rev, 1);
  EXPECT_EQ(stored.name, raw.msg);
  EXPECT_EQ(stored.class_name, classtype);
  // filter_sid links the policy row to its line; at() throws, and so fails the test, if no copy
  // has that sid.
  EXPECT_EQ(copyTypes(rawSid).at(stored.filter_sid), 2);
  EXPECT_EQ(mainCopy().ip_src, "[$EXTERNAL_NET,![10.0.0.1]]");
  EXPECT_EQ(SignatureUtils::getRuleAction(mainCopy().action), rawAction);
  EXPECT_EQ(signatureAction(rawSid), rawAction);
  EXPECT_EQ(counts(classtype), initialCounts);
  expectRawLineCommented();
  expectConsistent();

  manager->updateFilterPolicy(filterPolicy(rawSid, "10.0.0.1", "", "alert"));
  const std::vector<_rule_info> copy = linesOf(classtype, "_filter", stored.filter_sid);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].rev, 2);
  EXPECT_EQ(SignatureUtils::getRuleAction(copy[0].action), "alert");
  // The policy row has to follow the file's line: same sid, revision 2 in both places.
  EXPECT_EQ(queryValue("SELECT filter_sid || ':' || filter_rev FROM policy_filter WHERE raw_sid = " + raw.sid),
            std::to_string(stored.filter_sid) + ":2");
  expectConsistent();

  manager->deleteFilterPolicy(filterPolicy(rawSid, "10.0.0.1", "", "unchange"));
  // A filter's line is removed with its policy, unlike the main copy of a deleted signature
  // policy.
  EXPECT_TRUE(linesOf(classtype, "_filter", stored.filter_sid).empty());
  // The table keeps a row for each revision that was written, 1 from the addition and 2 from the
  // update, even after the line has left the file.
  EXPECT_EQ(queryValue("SELECT count(*) FROM modified_signature WHERE sig_sid = " + std::to_string(stored.filter_sid)),
            "2");
  // The main copy stays, now without an exclusion, and does the work of the commented raw line.
  EXPECT_EQ(copies(), (std::vector<Line>{{1, raw.ip_src, raw.ip_dst, rawAction, true}}));
  EXPECT_EQ(queryValue("SELECT count(*) FROM policy_filter"), "0");
  EXPECT_EQ(counts(classtype), initialCounts);
  expectRawLineCommented();
  expectConsistent();
}

TEST_F(SignaturePolicyTest, FilterCopyIsWrittenAndRewrittenUnderItsSid) {
  // The two copy functions are called here without the policy operations around them, so the test
  // itself plays the caller and passes on sid and revision.
  const _rule_info rule = manager->getRawRule(rawSid);
  FilterPolicy filter = filterPolicy(rawSid, "10.0.0.1", "", "drop");
  const int sid = manager->addFilterSignatureRule(rule, filter);
  EXPECT_GE(sid, 4000000);
  // A generated sid leads back to the ruleset's rule, so callers may pass either kind.
  EXPECT_EQ(manager->getRawRule(sid).sid, raw.sid);
  std::vector<_rule_info> copy = linesOf(classtype, "_filter", sid);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(std::make_tuple(copy[0].rev, copy[0].ip_src, copy[0].ip_dst, SignatureUtils::getRuleAction(copy[0].action)),
            std::make_tuple(1, std::string("[10.0.0.1,!$HOME_NET]"), raw.ip_dst, std::string("drop")));

  // The update writes what it is given: the caller supplies the sid to rewrite and the next
  // revision.
  filter.filter_sid = sid;
  filter.filter_rev = 2;
  filter.action = "disabled";
  manager->updateFilterSignatureRule(rule, filter);
  copy = linesOf(classtype, "_filter", sid);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].rev, 2);
  // Disabled copies are still written, as commented lines.
  EXPECT_EQ(copy[0].state, KIVO::IPS::RULE_STATE_COMMENTED);
  // "2:2" is the highest revision and the number of rows: the rewrite added a row for revision 2
  // and left the one for revision 1.
  EXPECT_EQ(queryValue("SELECT max(sig_rev) || ':' || count(*) FROM modified_signature WHERE sig_sid = " +
                       std::to_string(sid)),
            "2:2");
  expectFilesParse(classtype);
}

TEST_F(SignaturePolicyTest, MovedFilterKeepsItsCopyAndRewritesItsNeighbours) {
  manager->addFilterPolicy(filterPolicy(rawSid, "10.0.0.1", "192.168.0.10", "drop"));
  manager->addFilterPolicy(filterPolicy(rawSid, "10.0.0.1", "", "alert"));
  // An address that is not set is stored as 0, so this condition picks the pair and not the
  // source-only filter.
  const std::string pairCopy = queryValue("SELECT filter_sid FROM policy_filter WHERE ip_dst <> 0");
  // The first argument finds the stored filter by its old addresses, the second gives its new
  // addresses and action.
  manager->updateFilterPolicy(filterPolicy(rawSid, "10.0.0.1", "192.168.0.10", "drop"),
                              filterPolicy(rawSid, "10.0.0.1", "192.168.0.20", "disabled"));
  EXPECT_EQ(queryValue("SELECT filter_sid FROM policy_filter WHERE ip_dst <> 0"), pairCopy);
  // The source-only copy now leaves the new destination to the pair.
  std::vector<Line> filters;
  for (const Line& line : copies()) {
    if (std::get<0>(line) == 2) {
      filters.push_back(line);
    }
  }
  EXPECT_EQ(filters, (std::vector<Line>{{2, "[10.0.0.1,!$HOME_NET]", "[$HOME_NET,![192.168.0.20]]", "alert", true},
                                        {2, "[10.0.0.1,!$HOME_NET]", "[192.168.0.20,![any,!$HOME_NET]]", "disabled", false}}));
  // Source alone: made, then rewritten once; pair: made, rewritten, moved.
  EXPECT_EQ(queryValue("SELECT string_agg(filter_rev::text, ',' ORDER BY ip_dst) FROM policy_filter"), "2,3");
  expectConsistent();
}

// ---- Class-wide actions and the bulk request ----------------------------------------------

TEST_F(SignaturePolicyTest, SetPolicyRecordsAClassSelection) {
  // The set orders the three sids by number, so the smallest, the middle and the largest can be
  // given different roles below.
  const std::set<int> others = [&] {
    std::set<int> sids;
    for (const _rule_info& rule : lines(classtype)) {
      if (std::stoi(rule.sid) != rawSid && sids.size() < 3) {
        sids.insert(std::stoi(rule.sid));
      }
    }
    return sids;
  }();
  ASSERT_EQ(others.size(), 3u);
  const int skipped = *others.begin();
  const int disabled = *std::next(others.begin());
  const int withFilter = *others.rbegin();
  // Gives this signature a main copy at revision 1 before the bulk request, so the request meets
  // both a signature with copies and signatures without.
  manager->addFilterPolicy(filterPolicy(withFilter, "10.0.0.1", "", "drop"));
  // Taken after the filter was added and before the request, so the later comparison shows what
  // the request itself did to the file.
  const std::string filterLine = world.signatureFile(classtype, "_filter");
  const std::string skippedLine = linesOf(classtype, "", skipped).at(0).raw_rule;
  const std::string countsBefore = counts(classtype);

  // An empty class action sets no class policy. "pass" is not recorded as an action either: that
  // signature gets no policy and no copy, and its line stays as it was.
  manager->setPolicy(policyRequest(
      classtype, "", {{rawSid, "drop"}, {skipped, "pass"}, {disabled, "disabled"}, {withFilter, "alert"}}));

  EXPECT_EQ(queryValue("SELECT count(*) FROM policy_class"), "0");
  EXPECT_EQ(policyAction(rawSid), "drop");
  EXPECT_EQ(queryValue("SELECT sig_name FROM policy_signature WHERE raw_sid = " + raw.sid), raw.msg);
  EXPECT_EQ(policyAction(skipped), "");
  EXPECT_EQ(policyAction(disabled), "disabled");
  EXPECT_EQ(policyAction(withFilter), "alert");
  EXPECT_EQ(signatureAction(rawSid), "drop");
  EXPECT_EQ(signatureAction(disabled), "disabled");
  EXPECT_EQ(linesOf(classtype, "", skipped).at(0).raw_rule, skippedLine);
  EXPECT_TRUE(copyTypes(skipped).empty());
  const _rule_info first = mainCopy();
  EXPECT_EQ(SignatureUtils::getRuleAction(first.action), "drop");
  EXPECT_EQ(first.rev, 1);
  expectRawLineCommented();
  // The filtered signature's main copy took the action as its next
  // revision, with its exclusion; its filter copy is untouched.
  const std::vector<Line> filtered = [&] {
    // Line is reused with another meaning here: the first field holds the revision instead of the
    // type, and the last is a constant.
    std::vector<Line> found;
    for (const auto& [line, type] : signatureLines(classtype, withFilter)) {
      if (type == 1) {
        found.emplace_back(line.rev, line.ip_src, line.ip_dst, SignatureUtils::getRuleAction(line.action), true);
      }
    }
    return found;
  }();
  ASSERT_EQ(filtered.size(), 1u);
  // Revision 1 came from adding the filter, revision 2 from the bulk request.
  EXPECT_EQ(std::get<0>(filtered[0]), 2);
  EXPECT_EQ(std::get<3>(filtered[0]), "alert");
  EXPECT_EQ(world.signatureFile(classtype, "_filter"), filterLine);
  EXPECT_NE(counts(classtype), countsBefore);  // one more signature disabled
  expectConsistent();
  expectRowsMatchLines(classtype, withFilter);

  // A second selection changes the action of the same copy and sets the
  // class policy.
  manager->setPolicy(policyRequest(classtype, "disabled", {{rawSid, "alert"}}));
  EXPECT_EQ(policyAction(rawSid), "alert");
  const _rule_info second = mainCopy();
  EXPECT_EQ(second.sid, first.sid);
  EXPECT_EQ(second.rev, 2);
  EXPECT_EQ(SignatureUtils::getRuleAction(second.action), "alert");
  EXPECT_EQ(queryValue("SELECT action FROM policy_class"), "disabled");
  expectConsistent();
}

TEST_F(SignaturePolicyTest, SetSignatureActionLeavesCountsToTheCaller) {
  // A filter on neither address passes its "alert" to the main copy, which creates the conflict
  // with the signature policy tested below.
  manager->addFilterPolicy(filterPolicy(rawSid, "", "", "alert"));
  const std::string before = counts(classtype);
  manager->setSignatureAction(classtype, {rawSid}, "disabled");
  // The signature becomes disabled, yet the enabled count stays. Whoever calls this function
  // directly has to do the recount, which setPolicy includes.
  EXPECT_EQ(counts(classtype), before);
  EXPECT_EQ(signatureAction(rawSid), "disabled");
  EXPECT_EQ(policyAction(rawSid), "disabled");
  // The filter on neither address still decides the signature's own lines.
  EXPECT_EQ(SignatureUtils::getRuleAction(mainCopy().action), "alert");
  // The line would come out the same, so it is not rewritten and gets no new revision.
  EXPECT_EQ(mainCopy().rev, 1);
  expectConsistent();
  const std::string files = world.signatureFile(classtype, "_modified");
  // An empty sid list leaves the file untouched.
  manager->setSignatureAction(classtype, {}, "drop");
  EXPECT_EQ(world.signatureFile(classtype, "_modified"), files);
}

TEST_F(SignaturePolicyTest, SetPolicyRefusesAnUnknownClassActionBeforeAnyChange) {
  Json::Value request(Json::arrayValue);
  // The acceptable entry comes first. Applying entries one by one would already have changed
  // rawSid before the second was refused, and the snapshot would show it.
  for (const char* action : {"", "enable"}) {
    request.append(policyRequest(classtype, action, {{rawSid, "drop"}})[0]);
  }
  const std::string before = snapshot();
  const Thrown thrown = thrownBy([&] { manager->setPolicy(request); });
  EXPECT_EQ(thrown.kind, "system");
  // The caller gets the general text; the refused value is named in the log.
  EXPECT_EQ(thrown.text, "Failed to set policy");
  EXPECT_TRUE(log.contains("Get unknown class action from enable"));
  EXPECT_EQ(snapshot(), before);
}

// ---- Class policies --------------------------------------------------------------------

TEST_F(SignaturePolicyTest, ClassStateComesFromSettingsThenClassPolicy) {
  // A class policy outranks the settings file. Without one, a class that the file does not mention
  // is on, and "nope" counts as off. Having no file at all is an error, not a default.
  const struct {
    const char* settings;  // nullptr: no settings file
    const char* classPolicy;  // nullptr: none
    const char* expected;  // "on", "off" or the error text
  } cases[] = {
      {nullptr, nullptr, "signature.conf doesn't exist"},
      {"", nullptr, "on"},
      {"[%s]\nenabled=no\n", nullptr, "off"},
      {"[%s]\nenabled=yes\n", nullptr, "on"},
      {"[%s]\nenabled=nope\n", nullptr, "off"},
      {"[%s]\nenabled=no\n", "enabled", "on"},
      {"[%s]\nenabled=yes\n", "disabled", "off"},
  };
  const std::string settingsPath = KIVO::IPS::Paths::kSignatureConf;
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.settings ? test.settings : "(none)") + " / " +
                 (test.classPolicy ? test.classPolicy : "(none)"));
    // Each case needs a fresh root, or a settings file written by an earlier case would still be
    // there.
    SetUpFresh();
    if (test.settings != nullptr) {
      std::string text = test.settings;
      // The empty settings text has no slot, so it is written as it is.
      const size_t slot = text.find("%s");
      if (slot != std::string::npos) {
        text.replace(slot, 2, classtype);
      }
      world.root().writeFile(settingsPath, text);
    }
    if (test.classPolicy != nullptr) {
      ClassPolicy policy;
      policy.class_name = classtype;
      policy.action = test.classPolicy;
      manager->setClassPolicy(policy);
    }
    // A normal result is thrown as text as well, so that "on", "off" and a real error all arrive
    // in thrown.text and one comparison serves every case.
    const Thrown thrown = thrownBy([&] {
      const bool on = manager->isClassEnabled(classtype);
      throw std::runtime_error(on ? "on" : "off");
    });
    EXPECT_EQ(thrown.text, test.expected);
  }
}

TEST_F(SignaturePolicyTest, ClassPolicyForSidPinsTheCurrentStateOnce) {
  world.root().writeFile(KIVO::IPS::Paths::kSignatureConf, "[" + classtype + "]\nenabled=no\n");
  // Without a class policy, the state from the settings file is stored as one, here "disabled".
  manager->setClassPolicyForSid(rawSid);
  EXPECT_EQ(queryValue("SELECT action FROM policy_class"), "disabled");
  world.root().writeFile(KIVO::IPS::Paths::kSignatureConf, "[" + classtype + "]\nenabled=yes\n");
  // The file now says yes, but the stored policy stands. string_agg would also show a second row,
  // as "disabled,enabled" for example.
  manager->setClassPolicyForSid(rawSid);
  EXPECT_EQ(queryValue("SELECT string_agg(action, ',') FROM policy_class"), "disabled");

  ClassPolicy policy;
  policy.class_name = classtype;
  policy.action = "enabled";
  policy.comment = "kept";
  // Unlike the call by sid, setClassPolicy overwrites the policy that is already there, its
  // comment included.
  manager->setClassPolicy(policy);
  EXPECT_EQ(queryValue("SELECT action || ':' || comment FROM policy_class"), "enabled:kept");
  manager->deleteClassPolicy(policy);
  EXPECT_EQ(queryValue("SELECT count(*) FROM policy_class"), "0");
}

}  // namespace
}  // namespace kivozeb::test
