// Refused requests change nothing: every public policy operation checks its
// whole input before it touches a table or a file, and a rule file that
// cannot be written is reported instead of ignored.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "tests/signature/policy_fixture.h"
#include "tests/support/policy_request.h"
#include "utils/paths.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::Signature::ClassPolicy;
using KIVO::IPS::Signature::FilterPolicy;
using KIVO::IPS::Signature::SignatureManager;
using KIVO::IPS::Signature::SignaturePolicy;

// Runs policy calls through a SignatureManager from two tables of cases and checks the error each
// one ends in. The fixture first stores a small set of policies, so that a case can collide with
// an existing one, miss one, or name a sid of the wrong class. The first test runs its cases over
// one setup and compares the state with a single snapshot taken before them. The second sets up
// afresh for each case, makes one file append or one move fail, and checks the rule file
// afterwards. The small builder here fills in only a class policy's name and action.
ClassPolicy classPolicy(const std::string& name, const std::string& action) {
  ClassPolicy policy;
  policy.class_name = name;
  policy.action = action;
  return policy;
}

// A sid with a signature policy and two filters, a sid of the same class
// without policies, and a sid of another class.
class PolicyRefusalTest : public PolicyEngineTest {
 protected:
  // The stored policies are part of the test data: cases in both tables name these exact
  // addresses. Changing an address or dropping a policy here turns an "already exists" case into
  // an accepted request.
  void SetUp() override {
    PolicyEngineTest::SetUp();
    // Kept as a local copy because the search for the second sid compares against its sid, which
    // is text here and is turned into a number only for the policy calls.
    const KIVO::IPS::_rule_info withPolicies = inboundRule();
    classtype = withPolicies.classtype;
    sid = std::stoi(withPolicies.sid);
    // Same class but a different sid, so a request for it can fail only for the reason its case
    // names, not for a class mismatch or a policy that is already there.
    plain = std::stoi(findRule([&](const KIVO::IPS::_rule_info& rule) {
                        return rule.classtype == classtype && rule.sid != withPolicies.sid;
                      }).sid);
    // Exists in the rules but under another classtype, which separates "Signature not in class"
    // from "Failed to find signature".
    elsewhere = std::stoi(findRule([&](const KIVO::IPS::_rule_info& rule) {
                            return rule.classtype != classtype;
                          }).sid);
    manager->addSignaturePolicy(signaturePolicy(sid, "drop"));
    // One filter has both addresses and the next only a source, so the cases can hit an existing
    // filter of either form; the empty string stands for the address left out.
    manager->addFilterPolicy(filterPolicy(sid, "10.0.0.1", "192.168.0.1", "alert"));
    manager->addFilterPolicy(filterPolicy(sid, "10.0.0.2", "", "drop"));
    // Must come after the policies are added, since it reads the sid of a row stored for this
    // signature. With no such row the minimum would be NULL and there would be no number to
    // convert. Taking the minimum gives one definite sid when several copies exist.
    copySid = std::stoi(queryValue("SELECT min(sig_sid) FROM modified_signature WHERE raw_sid = " + std::to_string(sid)));
  }

  std::string classtype;
  int sid = 0;
  int plain = 0;
  int elsewhere = 0;
  // A generated sid whose raw_sid is the signature with policies. The single-policy add follows it
  // back to that signature and reports that a policy already exists, while class-wide actions and
  // bulk requests refuse it.
  int copySid = 0;
};

// Apart from its one fault, a case is meant to be a valid request, so the expected text shows
// which check refused it. Keep that when adding cases: a second fault would let the test pass on
// the wrong check.
TEST_F(PolicyRefusalTest, BadRequestsChangeNothing) {
  // The operations capture this reference and the locals below by reference, which works because
  // they run before this test body returns.
  SignatureManager& m = *manager;
  const std::string longComment(201, 'c');
  // The object taken out of its array: valid content in the wrong outer shape, for the case that
  // passes something other than an array.
  const Json::Value good = policyRequest(classtype, "", {{plain, "drop"}})[0];
  // The first object is acceptable and the second carries the action "Drop". If objects were
  // applied one at a time, the first would already have changed the signature's policy when the
  // second was refused.
  Json::Value twoObjects = policyRequest(classtype, "", {{plain, "drop"}});
  twoObjects.append(policyRequest(classtype, "", {{plain + 0, "Drop"}})[0]);
  // An empty signature list is still a list; removing the member makes it absent, which is the
  // form refused here.
  Json::Value noSignatures = policyRequest(classtype, "", {});
  noSignatures[0].removeMember("signatures");

  // Single-policy and class calls report the kind and text of the failed check, whereas each bulk
  // request expects "system" with "Failed to set policy" whatever was wrong. Strings holding a NUL
  // are built with an explicit length, since a plain literal would end at the NUL: "ok", the NUL
  // and "junk" make 7 bytes.
  const struct {
    const char* name;
    std::function<void()> operation;
    const char* kind;
    const char* text;
  } cases[] = {
      // Signature policies.
      {"add: unknown sid", [&] { m.addSignaturePolicy(signaturePolicy(3999990, "drop")); }, "notfound",
       "Failed to find signature"},
      {"add: sid 0", [&] { m.addSignaturePolicy(signaturePolicy(0, "drop")); }, "param", "Invalid signature id"},
      {"add: unknown copy sid", [&] { m.addSignaturePolicy(signaturePolicy(4999999, "drop")); }, "notfound",
       "Failed to find signature"},
      {"add: Drop", [&] { m.addSignaturePolicy(signaturePolicy(plain, "Drop")); }, "param", "Bad action for signature"},
      {"add: empty action", [&] { m.addSignaturePolicy(signaturePolicy(plain, "")); }, "param",
       "Bad action for signature"},
      {"add: pass", [&] { m.addSignaturePolicy(signaturePolicy(plain, "pass")); }, "param",
       "Bad action for signature"},
      {"add: comment too long", [&] { m.addSignaturePolicy(signaturePolicy(plain, "drop", longComment)); }, "param",
       "Invalid comment"},
      // Texts that are not UTF-8 or hold a NUL are refused, never cut.
      {"update filter: comment not UTF-8",
       [&] {
         FilterPolicy filter = filterPolicy(sid, "10.0.0.1", "192.168.0.1", "drop");
         // Byte 0xE9 opens a three-byte UTF-8 sequence, but the string ends right after it, so the
         // text is not valid UTF-8. The filter exists and its new action is valid, which leaves
         // the comment as the only fault.
         filter.comment = "caf\xe9";
         m.updateFilterPolicy(filter);
       },
       "param", "Invalid comment"},
      {"update: comment with NUL",
       [&] { m.updateSignaturePolicy(signaturePolicy(sid, "alert", std::string("ok\0junk", 7))); }, "param",
       "Invalid comment"},
      {"set class: NUL in name",
       [&] { m.setClassPolicy(classPolicy(std::string("attempted-recon\0junk", 20), "disabled")); }, "param",
       "Invalid class name"},
      {"class-wide action: NUL in class name",
       [&] { m.setSignatureAction(classtype + std::string("\0junk", 5), {plain}, "drop"); }, "param",
       "Invalid class name"},
      {"request: NUL in class name",
       [&] { m.setPolicy(policyRequest(classtype + std::string("\0junk", 5), "disabled", {{plain, "drop"}})); },
       "system", "Failed to set policy"},
      {"add: existing", [&] { m.addSignaturePolicy(signaturePolicy(sid, "alert")); }, "param",
       "Signature policy already exists"},
      {"add: existing through a copy sid", [&] { m.addSignaturePolicy(signaturePolicy(copySid, "alert")); }, "param",
       "Signature policy already exists"},
      {"update: no policy", [&] { m.updateSignaturePolicy(signaturePolicy(plain, "drop")); }, "notfound",
       "Not found signature policy"},
      {"update: Drop", [&] { m.updateSignaturePolicy(signaturePolicy(sid, "Drop")); }, "param",
       "Bad action for signature"},
      {"delete: no policy", [&] { m.deleteSignaturePolicy(signaturePolicy(plain, "unchange")); }, "notfound",
       "Not found signature policy"},
      {"delete: unknown sid", [&] { m.deleteSignaturePolicy(signaturePolicy(3999990, "unchange")); }, "notfound",
       "Failed to find signature"},
      // Filter policies.
      {"add filter: three parts", [&] { m.addFilterPolicy(filterPolicy(sid, "10.0.0", "", "drop")); }, "param",
       "Invalid IP address"},
      {"add filter: part over 255", [&] { m.addFilterPolicy(filterPolicy(sid, "", "256.0.0.1", "drop")); }, "param",
       "Invalid IP address"},
      {"add filter: 0.0.0.0", [&] { m.addFilterPolicy(filterPolicy(sid, "0.0.0.0", "", "drop")); }, "param",
       "Invalid IP address"},
      {"add filter: blank", [&] { m.addFilterPolicy(filterPolicy(sid, " 10.0.0.9", "", "drop")); }, "param",
       "Invalid IP address"},
      {"add filter: leading zero", [&] { m.addFilterPolicy(filterPolicy(sid, "10.0.0.09", "", "drop")); }, "param",
       "Invalid IP address"},
      {"add filter: Drop", [&] { m.addFilterPolicy(filterPolicy(sid, "10.0.0.9", "", "Drop")); }, "param",
       "Bad action for signature"},
      {"add filter: unknown sid", [&] { m.addFilterPolicy(filterPolicy(3999990, "10.0.0.9", "", "drop")); },
       "notfound", "Failed to find signature"},
      {"add filter: existing", [&] { m.addFilterPolicy(filterPolicy(sid, "10.0.0.2", "", "alert")); }, "param",
       "Filter policy already exists"},
      {"update filter: absent", [&] { m.updateFilterPolicy(filterPolicy(sid, "10.0.0.3", "", "alert")); },
       "notfound", "Not found filter policy"},
      {"update filter: bad address", [&] { m.updateFilterPolicy(filterPolicy(sid, "10.0.0.300", "", "alert")); },
       "param", "Invalid IP address"},
      {"update filter: bad new action",
       [&] { m.updateFilterPolicy(filterPolicy(sid, "10.0.0.2", "", "Drop")); }, "param", "Bad action for signature"},
      {"move filter: to another signature",
       [&] {
         // The first argument names the stored filter and the second what it should become. Only
         // the sid differs, so the refusal must come from the change of signature.
         m.updateFilterPolicy(filterPolicy(sid, "10.0.0.2", "", "drop"), filterPolicy(plain, "10.0.0.2", "", "drop"));
       },
       "param", "Filter policy belongs to another signature"},
      {"move filter: onto an existing one",
       [&] {
         // The target has the addresses of the other stored filter but the action "drop" instead
         // of "alert": a filter is identified by its signature and addresses, and a different
         // action does not make it a new one.
         m.updateFilterPolicy(filterPolicy(sid, "10.0.0.2", "", "drop"),
                              filterPolicy(sid, "10.0.0.1", "192.168.0.1", "drop"));
       },
       "param", "Filter policy already exists"},
      {"move filter: bad new address",
       [&] {
         m.updateFilterPolicy(filterPolicy(sid, "10.0.0.2", "", "drop"), filterPolicy(sid, "10.0.0.2", "x", "drop"));
       },
       "param", "Invalid IP address"},
      {"delete filter: absent", [&] { m.deleteFilterPolicy(filterPolicy(sid, "10.0.0.3", "", "drop")); }, "notfound",
       "Not found filter policy"},
      {"delete filter: bad address", [&] { m.deleteFilterPolicy(filterPolicy(sid, "10.0.0.2.1", "", "drop")); },
       "param", "Invalid IP address"},
      // Class-wide actions.
      {"set action: unknown class", [&] { m.setSignatureAction("no-such-class", {plain}, "drop"); }, "notfound",
       "Failed to find signature class id"},
      {"set action: Drop", [&] { m.setSignatureAction(classtype, {plain}, "Drop"); }, "param",
       "Bad action for signature"},
      {"set action: unchange", [&] { m.setSignatureAction(classtype, {plain}, "unchange"); }, "param",
       "Bad action for signature"},
      {"set action: copy sid", [&] { m.setSignatureAction(classtype, {plain, copySid}, "drop"); }, "param",
       "Invalid signature id"},
      {"set action: unknown sid", [&] { m.setSignatureAction(classtype, {plain, 3999990}, "drop"); }, "notfound",
       "Failed to find signature"},
      {"set action: sid of another class", [&] { m.setSignatureAction(classtype, {plain, elsewhere}, "drop"); },
       "param", "Signature not in class"},
      // The bulk request.
      {"set policy: not an array", [&] { m.setPolicy(good); }, "system", "Failed to set policy"},
      {"set policy: empty array", [&] { m.setPolicy(Json::Value(Json::arrayValue)); }, "system",
       "Failed to set policy"},
      {"set policy: no signatures member", [&] { m.setPolicy(noSignatures); }, "system", "Failed to set policy"},
      {"set policy: sid as text", [&] { m.setPolicy(policyRequest(classtype, "", {{std::to_string(plain), "drop"}})); },
       "system", "Failed to set policy"},
      {"set policy: action Drop", [&] { m.setPolicy(policyRequest(classtype, "", {{plain, "Drop"}})); }, "system",
       "Failed to set policy"},
      {"set policy: class action enable", [&] { m.setPolicy(policyRequest(classtype, "enable", {{plain, "drop"}})); },
       "system", "Failed to set policy"},
      {"set policy: unknown class", [&] { m.setPolicy(policyRequest("no-such-class", "", {})); }, "system",
       "Failed to set policy"},
      {"set policy: sid of another class", [&] { m.setPolicy(policyRequest(classtype, "", {{elsewhere, "drop"}})); },
       "system", "Failed to set policy"},
      {"set policy: copy sid", [&] { m.setPolicy(policyRequest(classtype, "", {{copySid, "drop"}})); }, "system",
       "Failed to set policy"},
      {"set policy: two actions for a sid",
       [&] { m.setPolicy(policyRequest(classtype, "", {{plain, "drop"}, {plain, "alert"}})); }, "system",
       "Failed to set policy"},
      {"set policy: bad second object", [&] { m.setPolicy(twoObjects); }, "system", "Failed to set policy"},
      // Class policies.
      {"set class: Enabled", [&] { m.setClassPolicy(classPolicy(classtype, "Enabled")); }, "param",
       "Unexpected class action"},
      {"set class: unknown class", [&] { m.setClassPolicy(classPolicy("no-such-class", "enabled")); }, "notfound",
       "Failed to find signature class id"},
      {"add class: empty action", [&] { m.addClassPolicy(classPolicy(classtype, "")); }, "param",
       "Unexpected class action"},
      {"delete class: unknown class", [&] { m.deleteClassPolicy(classPolicy("no-such-class", "")); }, "notfound",
       "Failed to find signature class id"},
      {"pin class: unknown sid", [&] { m.setClassPolicyForSid(3999990); }, "notfound", "Failed to find signature"},
  };

  // Taken once, after the setup has stored its policies. Since later cases compare with this same
  // state, a case that changes something also makes the following ones fail; the first failure
  // reported points to the cause.
  const std::string before = snapshot();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Thrown thrown = thrownBy(test.operation);
    EXPECT_EQ(thrown.kind, test.kind);
    EXPECT_EQ(thrown.text, test.text);
    EXPECT_EQ(snapshot(), before);
  }
}

// A rule file that cannot be written fails the operation with its own error;
// the file keeps its content.
TEST_F(PolicyRefusalTest, RuleFileFailuresAreReported) {
  // The operations take the manager as an argument and read the sids from the fixture when they
  // run, so they work on the state set up for their own case.
  const struct {
    const char* name;
    const char* failingSuffix;  // the move onto "<classtype><suffix>" fails; nullptr: the append fails
    std::function<void(SignatureManager&)> operation;
    const char* text;
  } cases[] = {
      {"append of a new main copy", nullptr,
       [&](SignatureManager& m) { m.addSignaturePolicy(signaturePolicy(plain, "drop")); }, "Failed to write rule file"},
      {"raw line commented out", "", [&](SignatureManager& m) { m.addSignaturePolicy(signaturePolicy(plain, "drop")); },
       "Failed to write rule file"},
      {"main copy rewritten", "_modified",
       [&](SignatureManager& m) { m.updateSignaturePolicy(signaturePolicy(sid, "alert")); },
       "Failed to write rule file"},
      {"addition rules removed", "_addition",
       [&](SignatureManager& m) { m.addFilterPolicy(filterPolicy(sid, "10.0.0.5", "192.168.0.5", "drop")); },
       "Failed to write rule file"},
      {"filter copies rewritten", "_filter",
       [&](SignatureManager& m) { m.updateFilterPolicy(filterPolicy(sid, "10.0.0.2", "", "alert")); },
       "Failed to write rule file"},
      {"filter copy removed", "_filter",
       [&](SignatureManager& m) { m.deleteFilterPolicy(filterPolicy(sid, "10.0.0.2", "", "alert")); },
       "Failed to write rule file"},
      {"copies take a class-wide action", "_modified",
       [&](SignatureManager& m) { m.setSignatureAction(classtype, {sid}, "alert"); }, "Failed to write rule file"},
      {"bulk request", "_modified",
       [&](SignatureManager& m) { m.setPolicy(policyRequest(classtype, "", {{sid, "alert"}})); },
       "Failed to set policy"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Needed because cases repeat the same request: the first two both add a policy for the same
    // sid, and anything left from the first could turn the second into an "already exists" error.
    SetUpFresh();
    // A failing append has no suffix of its own; the file it would have extended is the one with
    // the main copies, so that one is compared.
    const std::string suffix = test.failingSuffix != nullptr ? test.failingSuffix : "_modified";
    // Read before the failure is armed, as the content that must survive.
    const std::string file = world.signatureFile(classtype, suffix);
    if (test.failingSuffix == nullptr) {
      kivo::platform::testing::failCall("KLIBCFileAddLine");
    } else {
      // Replaces the move program with a script that exits with 1 when the target path ends in
      // exactly this file name and passes other moves to the real one. With an empty suffix the
      // pattern ends at the classtype, so a move onto "<classtype>_modified" still works and only
      // the raw rule file fails.
      world.root().installProgram(KIVO::IPS::Paths::kMv, "case \"$2\" in */" + classtype + test.failingSuffix +
                                                             ") exit 1;; esac\nexec /bin/mv \"$@\"");
    }
    const Thrown thrown = thrownBy([&] { test.operation(*manager); });
    // Both kinds of failure are undone whichever was armed, before the checks and before the next
    // case sets up again.
    kivo::platform::testing::resetFailures();
    world.root().installPassThrough(KIVO::IPS::Paths::kMv);
    EXPECT_EQ(thrown.kind, "system");
    EXPECT_EQ(thrown.text, test.text);
    EXPECT_EQ(world.signatureFile(classtype, suffix), file);
    // The new content is prepared under this name before the move, so a failed move must also
    // clear it away.
    EXPECT_FALSE(world.root().exists(std::string(KIVO::IPS::Paths::kSignatureDir) + "/" + classtype + suffix + ".tmp"));
  }
}

}  // namespace
}  // namespace kivozeb::test
