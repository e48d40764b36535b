// Policy operations are all or nothing: a failure forced at any step (a
// rule file that cannot grow, a rule file that cannot be rewritten, a table
// that is gone) leaves the rule files and the tables exactly as they were;
// and operations never bring back a signature the ruleset withdrew.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/signature/policy_fixture.h"
#include "tests/support/file_size_limit.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::_rule_info;
using KIVO::IPS::Signature::SignatureManager;

class PolicyAtomicTest : public PolicyEngineTest {
 protected:
  void SetUp() override {
    PolicyEngineTest::SetUp();
    a = inboundRule();
    b = inboundRule({std::stoi(a.sid)});
    aSid = std::stoi(a.sid);
    bSid = std::stoi(b.sid);
  }

  // A signature policy and a pair filter on A; nothing on B.
  void prepare() {
    manager->addSignaturePolicy(signaturePolicy(aSid, "drop"));
    manager->addFilterPolicy(filterPolicy(aSid, "10.0.0.1", "192.168.0.10", "alert"));
  }

  std::string file(const std::string& name) const {
    return world.root().path(KIVO::IPS::Paths::kSignatureDir) + "/" + name;
  }

  // The four files of a classtype.
  static std::vector<std::string> ruleFiles(const std::string& classtype) {
    std::vector<std::string> names;
    for (const char* suffix : {"", "_modified", "_filter", "_addition"}) {
      names.push_back(classtype + suffix);
    }
    return names;
  }

  _rule_info a;
  _rule_info b;
  int aSid = 0;
  int bSid = 0;
};

struct Operation {
  const char* name;
  bool onB;  // works on B (else on A)
  std::function<void(SignatureManager&, int aSid, int bSid, const std::string& bClass)> run;
};

const std::vector<Operation> kOperations = {
    {"add signature policy", true, [](SignatureManager& m, int, int b, const std::string&) {
       m.addSignaturePolicy(signaturePolicy(b, "drop"));
     }},
    {"update signature policy", false, [](SignatureManager& m, int a, int, const std::string&) {
       m.updateSignaturePolicy(signaturePolicy(a, "alert"));
     }},
    {"delete signature policy", false, [](SignatureManager& m, int a, int, const std::string&) {
       m.deleteSignaturePolicy(signaturePolicy(a, "unchange"));
     }},
    {"add filter policy", false, [](SignatureManager& m, int a, int, const std::string&) {
       m.addFilterPolicy(filterPolicy(a, "10.0.0.2", "", "drop"));
     }},
    {"update filter policy", false, [](SignatureManager& m, int a, int, const std::string&) {
       m.updateFilterPolicy(filterPolicy(a, "10.0.0.1", "192.168.0.10", "alert"),
                            filterPolicy(a, "10.0.0.1", "192.168.0.20", "disabled"));
     }},
    {"delete filter policy", false, [](SignatureManager& m, int a, int, const std::string&) {
       m.deleteFilterPolicy(filterPolicy(a, "10.0.0.1", "192.168.0.10", "alert"));
     }},
    {"class-wide action", true, [](SignatureManager& m, int, int b, const std::string& bClass) {
       m.setSignatureAction(bClass, {b}, "drop");
     }},
    {"policy request", true, [](SignatureManager& m, int a, int b, const std::string& bClass) {
       Json::Value request(Json::arrayValue);
       Json::Value element(Json::objectValue);
       element["class_name"] = bClass;
       element["action"] = "";
       Json::Value signature(Json::objectValue);
       signature["sid"] = b;
       signature["action"] = "alert";
       element["signatures"].append(signature);
       request.append(element);
       (void)a;
       m.setPolicy(request);
     }},
};

void PrintTo(const Operation& op, std::ostream* out) { *out << op.name; }

// One test per operation, so that the operations run side by side.
class PolicyAtomicStepTest : public PolicyAtomicTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(PolicyAtomicStepTest, FailureAtAnyStepLeavesRuleFilesAndTablesAsTheyWere) {
  const Operation& op = GetParam();
  // A first run tells how large the files grow, so that the size limits
  // below stop the operation at each of its writes.
  prepare();
  op.run(*manager, aSid, bSid, b.classtype);
  const std::string classtype = op.onB ? b.classtype : a.classtype;
  std::set<uintmax_t> limits;
  for (const std::string& name : ruleFiles(classtype)) {
    const uintmax_t size = std::filesystem::file_size(file(name));
    if (size > 0) {
      limits.insert(size - 1);
    }
  }

  struct Fault {
    std::string name;
    std::function<void()> apply;
    std::function<void()> lift;
  };
  std::vector<Fault> faults;
  for (const uintmax_t limit : limits) {
    auto held = std::make_shared<std::unique_ptr<FileSizeLimit>>();
    faults.push_back({"file size limit " + std::to_string(limit),
                      [held, limit] { *held = std::make_unique<FileSizeLimit>(limit); },
                      [held] { held->reset(); }});
  }
  for (const std::string& name : ruleFiles(classtype)) {
    // The rewrite's temporary name is taken.
    faults.push_back({"no rewrite of " + name, [this, name] { std::filesystem::create_directory(file(name) + ".tmp"); },
                      [this, name] { std::filesystem::remove(file(name) + ".tmp"); }});
  }
  for (const char* table : {"policy_signature", "policy_filter", "modified_signature", "signature"}) {
    const std::string name = table;
    faults.push_back({std::string("table ") + table + " gone",
                      [name] { queryValue("ALTER TABLE " + name + " RENAME TO " + name + "_away"); },
                      [name] { queryValue("ALTER TABLE " + name + "_away RENAME TO " + name); }});
  }

  SetUpFresh();
  prepare();
  int refused = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string before = snapshot();
    manager.reset();
    fault.apply();
    Thrown thrown;
    {
      // A manager made under the fault prepares its statements then.
      thrown = thrownBy([&] {
        SignatureManager faulty;
        op.run(faulty, aSid, bSid, b.classtype);
      });
    }
    fault.lift();
    manager = std::make_unique<SignatureManager>();
    if (thrown.kind == "none") {
      // The operation did not reach the fault: start again.
      SetUpFresh();
      prepare();
      continue;
    }
    ++refused;
    EXPECT_EQ(snapshot(), before) << "after " << thrown.kind << " " << thrown.text;
  }
  EXPECT_GE(refused, 4) << "the faults stop the operation";
  // Without a fault it goes through.
  const std::string before = snapshot();
  EXPECT_EQ(thrownBy([&] { op.run(*manager, aSid, bSid, b.classtype); }).kind, "none");
  EXPECT_NE(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Operations, PolicyAtomicStepTest, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           std::string name;
                           bool upper = true;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (*c == ' ' || *c == '-') {
                               upper = true;
                               continue;
                             }
                             name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
                             upper = false;
                           }
                           return name;
                         });

// A ruleset update withdraws A, which has a signature policy and a filter:
// its policies stay, no copy of it is in force, and the operations refuse
// to bring it back; deleting its policies removes the rows and writes
// nothing.
TEST_F(PolicyAtomicTest, WithdrawnSignatureIsNeverBroughtBack) {
  prepare();
  const std::string rulesetFolder = world.root().path(KIVO::IPS::Paths::kRulesetDir);
  for (const auto& entry : std::filesystem::directory_iterator(rulesetFolder)) {
    if (entry.path().extension() != ".rules") {
      continue;
    }
    const std::string name = std::string(KIVO::IPS::Paths::kRulesetDir) + "/" + entry.path().filename().string();
    std::istringstream in(world.root().readFile(name));
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (line.find("sid:" + a.sid + ";") == std::string::npos) {
        kept += line + "\n";
      }
    }
    world.root().writeFile(name, kept);
  }
  convertInstalledRuleset();
  manager->buildSignatureDatabase();
  manager->patchPolicyRule();

  const auto activeCopies = [&] {
    int active = 0;
    for (const auto& [line, type] : signatureLines(a.classtype, aSid)) {
      active += line.state == KIVO::IPS::RULE_STATE_ACTIVE ? 1 : 0;
    }
    return active;
  };
  ASSERT_EQ(activeCopies(), 0);
  ASSERT_EQ(queryValue("SELECT count(*) FROM policy_signature WHERE raw_sid = " + a.sid), "1");

  const std::string before = snapshot();
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"update signature policy", [&] { manager->updateSignaturePolicy(signaturePolicy(aSid, "alert")); }},
      {"add filter policy", [&] { manager->addFilterPolicy(filterPolicy(aSid, "10.0.0.3", "", "drop")); }},
      {"update filter policy",
       [&] { manager->updateFilterPolicy(filterPolicy(aSid, "10.0.0.1", "192.168.0.10", "drop")); }},
      {"class-wide action", [&] { manager->setSignatureAction(a.classtype, {aSid}, "drop"); }},
  };
  for (const auto& [name, operation] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(thrownBy(operation).kind, "notfound");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(activeCopies(), 0);
  }

  manager->deleteFilterPolicy(filterPolicy(aSid, "10.0.0.1", "192.168.0.10", "alert"));
  manager->deleteSignaturePolicy(signaturePolicy(aSid, "unchange"));
  EXPECT_EQ(queryValue("SELECT count(*) FROM policy_signature WHERE raw_sid = " + a.sid), "0");
  EXPECT_EQ(queryValue("SELECT count(*) FROM policy_filter WHERE raw_sid = " + a.sid), "0");
  EXPECT_EQ(activeCopies(), 0);
}

// A filter on neither address carries its action to the main copy; the
// settings file's default action of the classtype does not override it.
TEST_F(PolicyAtomicTest, DefaultActionKeepsTheActionOfAFilterOnNeitherAddress) {
  manager->addFilterPolicy(filterPolicy(aSid, "", "", "alert"));
  world.root().writeFile(KIVO::IPS::Paths::kSignatureConf, "[" + a.classtype + "]\ndefault_action=drop\n");
  manager->patchRule(true);
  const std::vector<_rule_info> main = linesOf(a.classtype, "_modified", std::stoi(queryValue(
      "SELECT sig_sid FROM modified_signature WHERE type = 1 AND raw_sid = " + a.sid + " LIMIT 1")));
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0].state, KIVO::IPS::RULE_STATE_ACTIVE);
  EXPECT_EQ(KIVO::IPS::Utils::SignatureUtils::getRuleAction(main[0].action), "alert");
  expectRowsMatchLines(a.classtype, aSid);
}

}  // namespace
}  // namespace kivozeb::test
