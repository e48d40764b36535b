#ifndef KIVOZEB_TESTS_SIGNATURE_POLICY_FIXTURE_H
#define KIVOZEB_TESTS_SIGNATURE_POLICY_FIXTURE_H

// Shared set-up of the policy engine tests: the sample ruleset converted and
// loaded (SignatureWorld), one policy engine, and readers of what the engine
// wrote (rule lines of the four files of a classtype, generated-copy rows,
// policy rows) so that tests compare the files with the tables.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings_config.h"
#include "ruleset/rule_parser.h"
#include "signature/signature_manager.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/signature_world.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"
#include "utils/rule_info.h"
#include "utils/signature_utils.h"

namespace kivozeb::test {

inline const char* const kCompanions[] = {"_modified", "_filter", "_addition"};

/// What an operation threw: its kind ("param", "notfound", "system",
/// "database", "other", or "none") and its text.
struct Thrown {
  std::string kind = "none";
  std::string text;
};

inline Thrown thrownBy(const std::function<void()>& operation) {
  Thrown thrown;
  try {
    operation();
  } catch (const KIVO::IPS::IPSParamException& e) {
    thrown = {"param", e.what()};
  } catch (const KIVO::IPS::IPSDataBaseNotFoundException& e) {
    thrown = {"notfound", e.what()};
  } catch (const KIVO::IPS::IPSSystemException& e) {
    thrown = {"system", e.what()};
  } catch (const KIVO::IPS::IPSDataBaseException& e) {
    thrown = {"database", e.what()};
  } catch (const std::exception& e) {
    thrown = {"other", e.what()};
  }
  return thrown;
}

/// A signature policy request: raw or copy sid, action, comment.
inline KIVO::IPS::Signature::SignaturePolicy signaturePolicy(int sid, const std::string& action,
                                                             const std::string& comment = "") {
  KIVO::IPS::Signature::SignaturePolicy policy;
  policy.sid = sid;
  policy.action = action;
  policy.comment = comment;
  return policy;
}

/// A filter policy request: sid, source and destination ("" for any),
/// action.
inline KIVO::IPS::Signature::FilterPolicy filterPolicy(int sid, const std::string& src, const std::string& dst,
                                                       const std::string& action) {
  KIVO::IPS::Signature::FilterPolicy policy;
  policy.sid = sid;
  policy.ip_src = src;
  policy.ip_dst = dst;
  policy.action = action;
  return policy;
}

/// A fresh folder holding classification.config of the sample ruleset and
/// one ruleset file with `lines`; "" when it cannot be made. The caller
/// removes it.
inline std::string makeRulesetDir(const std::vector<std::string>& lines) {
  char pattern[] = "/tmp/kivozeb-ruleset-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) {
    return "";
  }
  const std::string dir = made;
  std::filesystem::copy_file(sampleRulesetDir() + "/classification.config", dir + "/classification.config");
  std::ofstream rules(dir + "/emerging-test.rules", std::ios::binary);
  for (const std::string& line : lines) {
    rules << line << "\n";
  }
  return dir;
}

/// A ruleset line of the usual shape with this header, msg, classtype,
/// options before the sid, sid, options after the revision, revision.
inline std::string rulesetLine(const std::string& header, const std::string& msg, const std::string& classtype,
                               int sid, const std::string& before = "", const std::string& after = "",
                               int rev = 3) {
  return header + " (msg:\"" + msg + "\"; " + before + "classtype:" + classtype + "; sid:" + std::to_string(sid) +
         "; rev:" + std::to_string(rev) + "; " + after + "metadata:created_at 2010_07_30, signature_severity Major, updated_at 2019_07_26;)";
}

class PolicyEngineTest : public ::testing::Test {
 protected:
  PolicyEngineTest() = default;
  /// A fixture whose world is loaded from the ruleset in `rulesetDir` from
  /// the start, for tests that load rules of their own.
  explicit PolicyEngineTest(const std::string& rulesetDir) : heldWorld(std::in_place, rulesetDir) {}

  /// The engine's home network in these tests; the external network is
  /// its complement, as by default.
  static constexpr char kHomeNet[] = "[192.168.0.0/16]";

  void SetUp() override {
    useHomeNet(kHomeNet);
    manager = std::make_unique<KIVO::IPS::Signature::SignatureManager>();
  }

  /// Sets the engine's HOME_NET for managers made from now on.
  static void useHomeNet(const std::string& value) {
    Json::Value vars(Json::objectValue);
    vars["home_net"] = value;
    ASSERT_TRUE(KIVO::IPS::VarConfig().set(vars));
  }
  // A failing test shows what the engine logged.
  void TearDown() override {
    if (HasFailure()) {
      log.dump();
    }
  }

  /// The first rule of the loaded ruleset (any classtype, file order) that
  /// `accept` takes; fails the test when there is none.
  KIVO::IPS::_rule_info findRule(const std::function<bool(const KIVO::IPS::_rule_info&)>& accept,
                                 const std::set<int>& skip = {}) const {
    for (const KIVO::IPS::ClassificationInfo& info : world.classes()) {
      for (const KIVO::IPS::_rule_info& rule : lines(info.name)) {
        if (skip.count(std::stoi(rule.sid)) == 0 && accept(rule)) {
          return rule;
        }
      }
    }
    ADD_FAILURE() << "the sample ruleset has no rule of the kind the test needs";
    return {};
  }

  /// An active rule "->" from $EXTERNAL_NET to $HOME_NET.
  KIVO::IPS::_rule_info inboundRule(const std::set<int>& skip = {}) const {
    return findRule(
        [](const KIVO::IPS::_rule_info& rule) {
          return rule.state == KIVO::IPS::RULE_STATE_ACTIVE && rule.ip_src == "$EXTERNAL_NET" &&
                 rule.ip_dst == "$HOME_NET" && rule.raw_rule.find(" -> ") != std::string::npos &&
                 !rule.noalert;
        },
        skip);
  }

  /// Records of every line of a file of the signature folder that the rule
  /// pattern accepts, in file order.
  static std::vector<KIVO::IPS::_rule_info> lines(const std::string& classtype, const std::string& suffix = "") {
    std::list<KIVO::IPS::_rule_info> parsed;
    KIVO::IPS::Utils::RuleParser parser;
    EXPECT_TRUE(parser.parseSignature(classtype + suffix, parsed)) << classtype + suffix;
    return {parsed.begin(), parsed.end()};
  }

  /// The lines of the file whose sid is `sid`.
  static std::vector<KIVO::IPS::_rule_info> linesOf(const std::string& classtype, const std::string& suffix,
                                                    int sid) {
    std::vector<KIVO::IPS::_rule_info> found;
    for (const KIVO::IPS::_rule_info& line : lines(classtype, suffix)) {
      if (std::stoi(line.sid) == sid) {
        found.push_back(line);
      }
    }
    return found;
  }

  /// Copy sid to copy type of every generated copy of the raw sid.
  static std::map<int, int> copyTypes(int rawSid) {
    std::map<int, int> types;
    std::istringstream rows(queryValue(
        "SELECT string_agg(DISTINCT sig_sid::text || ':' || type::text, ',') FROM modified_signature WHERE raw_sid = " +
        std::to_string(rawSid)));
    for (std::string item; std::getline(rows, item, ',');) {
      const size_t colon = item.find(':');
      types[std::stoi(item.substr(0, colon))] = std::stoi(item.substr(colon + 1));
    }
    return types;
  }

  /// The raw sid's line in the classtype file and every line of the three
  /// companion files that is a copy of it, each with its copy type (0 for
  /// the raw line).
  static std::vector<std::pair<KIVO::IPS::_rule_info, int>> signatureLines(const std::string& classtype, int rawSid) {
    std::vector<std::pair<KIVO::IPS::_rule_info, int>> found;
    for (const KIVO::IPS::_rule_info& line : linesOf(classtype, "", rawSid)) {
      found.emplace_back(line, 0);
    }
    const std::map<int, int> types = copyTypes(rawSid);
    for (const char* suffix : kCompanions) {
      for (const KIVO::IPS::_rule_info& line : lines(classtype, suffix)) {
        const auto type = types.find(std::stoi(line.sid));
        if (type != types.end()) {
          found.emplace_back(line, type->second);
        }
      }
    }
    return found;
  }

  /// Every line of the classtype's four files is accepted again by the rule
  /// pattern (as a whole line) and none carries "rev:0".
  void expectFilesParse(const std::string& classtype) const {
    for (const std::string suffix : {"", "_modified", "_filter", "_addition"}) {
      const std::vector<std::string> text = world.signatureLines(classtype, suffix);
      size_t ruleLines = 0;
      for (const std::string& line : text) {
        ruleLines += line.empty() ? 0 : 1;
        EXPECT_EQ(line.find("rev:0;"), std::string::npos) << line;
      }
      EXPECT_EQ(lines(classtype, suffix).size(), ruleLines) << classtype + suffix << " holds a line the rule pattern refuses";
    }
  }

  /// Every generated line of the raw sid agrees with the newest row of its
  /// copy (revision, action, addresses, type by file), and every filter
  /// policy of the sid names a copy line of "_filter" at its revision.
  void expectRowsMatchLines(const std::string& classtype, int rawSid) const {
    const std::map<std::string, int> typeOfFile = {{"_modified", 1}, {"_filter", 2}, {"_addition", 3}};
    const std::map<int, int> types = copyTypes(rawSid);
    for (const char* suffix : kCompanions) {
      for (const KIVO::IPS::_rule_info& line : lines(classtype, suffix)) {
        const int sid = std::stoi(line.sid);
        if (types.count(sid) == 0) {
          continue;
        }
        const int type = types.at(sid);
        EXPECT_EQ(typeOfFile.at(suffix), type == 4 ? 3 : type) << "copy " << sid << " in the wrong file";
        const std::string row = queryValue(
            "SELECT sig_rev || '|' || sig_action || '|' || sig_ip_src || '|' || sig_ip_dst FROM modified_signature "
            "WHERE sig_sid = " + line.sid + " ORDER BY sig_rev DESC LIMIT 1");
        EXPECT_EQ(row, std::to_string(line.rev) + "|" + KIVO::IPS::Utils::SignatureUtils::getRuleAction(line.action) +
                           "|" + line.ip_src + "|" + line.ip_dst)
            << "copy " << sid;
      }
    }
    std::istringstream filters(queryValue(
        "SELECT string_agg(filter_sid || ':' || filter_rev, ',') FROM policy_filter WHERE raw_sid = " +
        std::to_string(rawSid)));
    for (std::string item; std::getline(filters, item, ',');) {
      const size_t colon = item.find(':');
      const int sid = std::stoi(item.substr(0, colon));
      const std::vector<KIVO::IPS::_rule_info> copy = linesOf(classtype, "_filter", sid);
      ASSERT_EQ(copy.size(), 1u) << "filter copy " << sid;
      EXPECT_EQ(copy[0].rev, std::stoi(item.substr(colon + 1))) << "filter copy " << sid;
    }
  }

  /// Everything a policy operation may change: the policy tables, the
  /// generated copies, the signature actions and counts, and every file of
  /// the signature folder.
  std::string snapshot() {
    std::string state;
    for (const char* query :
         {"SELECT string_agg(t::text, '|' ORDER BY t::text) FROM policy_class t",
          "SELECT string_agg(t::text, '|' ORDER BY t::text) FROM policy_signature t",
          "SELECT string_agg(t::text, '|' ORDER BY t::text) FROM policy_filter t",
          "SELECT string_agg(t::text, '|' ORDER BY t::text) FROM modified_signature t",
          "SELECT string_agg(sig_sid || ':' || sig_rev || ':' || sig_action, '|' ORDER BY sig_sid, sig_rev) FROM signature",
          "SELECT string_agg(sig_class_name || ':' || sig_total_count || ':' || sig_enabled_count, '|' ORDER BY "
          "sig_class_name) FROM sig_class"}) {
      state += queryValue(query) + "\n";
    }
    const std::string folder = world.root().path(KIVO::IPS::Paths::kSignatureDir);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    for (const std::string& name : names) {
      state += "== " + name + "\n" + world.root().readFile(std::string(KIVO::IPS::Paths::kSignatureDir) + "/" + name);
    }
    return state;
  }

  static std::string policyAction(int rawSid) {
    return queryValue("SELECT action FROM policy_signature WHERE raw_sid = " + std::to_string(rawSid));
  }
  static std::string signatureAction(int sid) {
    return queryValue("SELECT string_agg(DISTINCT sig_action, ',') FROM signature WHERE sig_sid = " +
                      std::to_string(sid));
  }
  /// "enabled:total" of the class as stored.
  static std::string counts(const std::string& classtype) {
    return queryValue("SELECT sig_enabled_count || ':' || sig_total_count FROM sig_class WHERE sig_class_name = '" +
                      classtype + "'");
  }

  /// Starts the test again from a freshly converted and loaded ruleset
  /// (a new scratch root and database) and runs SetUp() again; for tables
  /// of cases that each need a ruleset without policies.
  void SetUpFresh() {
    manager.reset();
    heldWorld.reset();  // the old scratch root goes before the new one is made
    heldWorld.emplace();
    SetUp();
  }

  /// Starts the test again from the ruleset in `rulesetDir` (a new scratch
  /// root and database) with this fixture's own SetUp(); for tests that
  /// load rules of their own.
  void SetUpFrom(const std::string& rulesetDir) {
    manager.reset();
    heldWorld.reset();  // the old scratch root goes before the new one is made
    heldWorld.emplace(rulesetDir);
    PolicyEngineTest::SetUp();
  }

  LogCapture log;
  std::optional<SignatureWorld> heldWorld{std::in_place};
  SignatureWorld& world = *heldWorld;  // the same storage across SetUpFresh()
  std::unique_ptr<KIVO::IPS::Signature::SignatureManager> manager;
};

}  // namespace kivozeb::test

#endif
