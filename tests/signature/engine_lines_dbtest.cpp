// Every generated rule line loads in the real inspection engine (suricata
// -T): after the demo's policies on the sample ruleset, and after filter
// layouts on real ET rules whose sides are single addresses, lists,
// variables and negations (a filter equal to the rule's only address, a
// filter outside the rule's addresses). A generated line may be refused
// only where the engine refuses the original rule line too. Skips with a
// message where the engine or the real rulesets are absent.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sensor/suricata_conf.h"
#include "tests/sensor/engine_config_fixture.h"
#include "tests/signature/policy_fixture.h"
#include "tests/support/engine.h"
#include "utils/time_utils.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::_rule_info;

std::string realRulesetDir() { return sourceDir() + "/../shared/data/et-open-a/rules"; }

// The line as the engine would read it when active.
std::string uncommented(const std::string& line) {
  const size_t start = line.find_first_not_of("# \t");
  return start == std::string::npos ? "" : line.substr(start);
}

// The sid option's value (0 when there is none).
int sidOf(const std::string& line) {
  for (const char* mark : {"; sid:", ";sid:", "(sid:"}) {
    const size_t at = line.find(mark);
    if (at != std::string::npos) {
      return std::atoi(line.c_str() + at + std::string(mark).size());
    }
  }
  return 0;
}

class EngineLinesTest : public PolicyEngineTest {
 protected:
  void SetUp() override {
    std::string why;
    if (engineBinary(&why).empty()) {
      GTEST_SKIP() << why;
    }
    PolicyEngineTest::SetUp();
  }
  void TearDown() override {
    PolicyEngineTest::TearDown();
    if (!dir.empty()) {
      std::filesystem::remove_all(dir);
    }
  }

  // The engine configuration generated in the scratch root.
  void generateConfiguration() {
    installShippedTemplate(world.root());
    std::filesystem::copy_file(sampleRulesetDir() + "/reference.config",
                               world.root().path(KIVO::IPS::Paths::kReferenceConfig),
                               std::filesystem::copy_options::overwrite_existing);
    KIVO::IPS::SuricataConf conf;
    ASSERT_TRUE(conf.apply()) << "error " << conf.getError();
  }

  // Loads every active line of the classtypes' companion files. Where the
  // whole set is refused, each line is loaded alone, and a refused line
  // fails the test unless the engine refuses its original rule line too.
  // Returns how many generated lines were loaded.
  size_t expectGeneratedLinesLoad(const std::set<std::string>& classtypes) {
    std::vector<std::string> lines;
    for (const std::string& classtype : classtypes) {
      for (const char* suffix : kCompanions) {
        for (const std::string& line : world.signatureLines(classtype, suffix)) {
          if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
          }
        }
      }
    }
    if (lines.empty()) {
      return 0;
    }
    const EngineRun all = engineTestRules(world.root(), lines);
    if (all.accepted()) {
      return lines.size();
    }
    for (const std::string& line : lines) {
      const EngineRun alone = engineTestRules(world.root(), {line});
      if (alone.accepted()) {
        continue;
      }
      const _rule_info raw = manager->getRawRule(sidOf(line));
      const EngineRun original = engineTestRules(world.root(), {uncommented(raw.raw_rule)});
      EXPECT_FALSE(original.accepted()) << "the engine refuses the generated line\n  " << line
                                        << "\nbut accepts its original\n  " << raw.raw_rule << "\n"
                                        << alone.output;
    }
    return lines.size();
  }

  std::string dir;
};

// The demo's policies: the classtype misc-attack disabled, a signature
// policy "drop" on the first active rule of the classtype with the most
// enabled rules, a filter "disabled" for traffic from 192.168.1.20 on the
// second.
TEST_F(EngineLinesTest, DemoPoliciesLoad) {
  generateConfiguration();
  std::string classtype;
  int best = -1;
  for (const KIVO::IPS::ClassificationInfo& info : world.classes()) {
    const auto [enabled, total] = manager->getSignatureCount(info.name);
    if (enabled > best) {
      best = enabled;
      classtype = info.name;
    }
  }
  std::vector<int> sids;
  for (const Json::Value& rule : manager->listSignature(classtype)) {
    if (rule["action"].asString() != "disabled" && sids.size() < 2) {
      sids.push_back(std::stoi(rule["sig_sid"].asString()));
    }
  }
  ASSERT_EQ(sids.size(), 2u);
  KIVO::IPS::Signature::ClassPolicy classPolicy;
  classPolicy.class_name = "misc-attack";
  classPolicy.action = "disabled";
  manager->setClassPolicy(classPolicy);
  manager->addSignaturePolicy(signaturePolicy(sids[0], "drop", "demo"));
  manager->addFilterPolicy(filterPolicy(sids[1], "192.168.1.20", "", "disabled"));

  EXPECT_GE(expectGeneratedLinesLoad({classtype}), 2u);
  const EngineRun whole = engineTestConfig(world.root());
  EXPECT_TRUE(whole.accepted()) << whole.output;
}

// Header parts of a rule line.
struct Header {
  std::string src;
  std::string dst;
};

// (std::regex recurses per character and overflows the stack on the long
// address lists of real rules, so lines are cut by hand.)
Header headerOf(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (words.size() < 7 && at < line.size()) {
    const size_t end = line.find(' ', at);
    words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? line.size() : end + 1;
  }
  if (words.size() < 7 || words[0] != "alert" || words[4] != "->" || words[6].empty()) {
    return {};
  }
  return {words[2], words[5]};
}

bool isIPv4(const std::string& text) { return KIVO::IPS::Utils::isValidIPv4(text); }

// The first plain IPv4 address of a literal side ("" when there is none).
std::string firstLiteral(const std::string& side) {
  if (side.find('$') != std::string::npos) {
    return "";
  }
  std::string body = side;
  if (!body.empty() && body.front() == '[') {
    body = body.substr(1, body.size() - 2);
  }
  const std::string first = body.substr(0, body.find(','));
  return isIPv4(first) ? first : "";
}

// Real rules of the shapes under test, one of each, whose lines the engine
// accepts alone.
std::vector<std::string> pickRealRules(const ScratchRoot& root) {
  const std::vector<std::function<bool(const Header&)>> shapes = {
      [](const Header& h) { return h.src == "$HOME_NET" && isIPv4(h.dst); },
      [](const Header& h) { return h.src == "any" && h.dst == "224.0.0.2"; },
      [](const Header& h) { return h.src.size() > 2 && h.src[0] == '[' && h.src.find('$') == std::string::npos; },
      [](const Header& h) { return h.src == "$EXTERNAL_NET" && h.dst == "$HOME_NET"; },
      [](const Header& h) { return h.dst == "[$EXTERNAL_NET,!255.255.255.255]"; },
      [](const Header& h) { return h.src == "any" && h.dst == "$HTTP_SERVERS"; },
      [](const Header& h) { return h.src == "$HOME_NET" && h.dst == "any"; },
  };
  std::vector<std::string> picked(shapes.size());
  for (const auto& entry : std::filesystem::directory_iterator(realRulesetDir())) {
    if (entry.path().extension() != ".rules") {
      continue;
    }
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("alert ", 0) != 0 || line.find("classtype:") == std::string::npos) {
        continue;
      }
      const Header header = headerOf(line);
      for (size_t i = 0; i < shapes.size(); ++i) {
        if (picked[i].empty() && !header.src.empty() && shapes[i](header) &&
            engineTestRules(root, {line}).accepted()) {
          picked[i] = line;
          break;
        }
      }
    }
  }
  std::vector<std::string> lines;
  for (std::string& line : picked) {
    if (line.empty()) {
      continue;
    }
    // The conversion keeps ruleset lines that name a severity.
    if (line.find("signature_severity") == std::string::npos) {
      line.insert(line.rfind(')'), " metadata:signature_severity Major, updated_at 2018_01_01;");
    }
    lines.push_back(line);
  }
  return lines;
}

struct LayoutFilter {
  std::string src;
  std::string dst;
  std::string action;
};

// Filter layouts derived from a rule's own addresses.
std::vector<std::vector<LayoutFilter>> layoutsFor(const Header& header) {
  const std::string srcLiteral = firstLiteral(header.src);
  const std::string dstLiteral = firstLiteral(header.dst);
  const std::string inSrc = srcLiteral.empty() ? (header.src == "$HOME_NET" ? "192.168.1.50" : "203.0.113.5") : srcLiteral;
  const std::string inDst = dstLiteral.empty() ? (header.dst == "$HOME_NET" ? "192.168.1.60" : "203.0.113.9") : dstLiteral;
  return {
      // A filter equal to the side's only (or first) address.
      {{"", inDst, "drop"}},
      {{inSrc, "", "alert"}},
      // Addresses outside the rule's sides, and a mix with pairs.
      {{"198.51.100.77", "", "drop"}, {"", "198.51.100.78", "alert"}},
      {{inSrc, inDst, "drop"}, {inSrc, "198.51.100.78", "alert"}, {"", inDst, "disabled"}, {"192.168.1.70", "", "drop"}},
      {{"", "", "drop"}, {"10.77.0.10", inDst, "alert"}},
  };
}

TEST_F(EngineLinesTest, FilterLayoutsOnRealRulesLoad) {
  if (!std::filesystem::exists(realRulesetDir())) {
    GTEST_SKIP() << "no real rulesets at " << realRulesetDir();
  }
  generateConfiguration();
  const std::vector<std::string> rules = pickRealRules(world.root());
  ASSERT_GE(rules.size(), 5u);
  dir = makeRulesetDir(rules);
  ASSERT_FALSE(dir.empty());

  const size_t layouts = layoutsFor(Header{}).size();
  size_t loaded = 0;
  for (size_t layout = 0; layout < layouts; ++layout) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    SetUpFrom(dir);
    generateConfiguration();
    std::set<std::string> classtypes;
    for (const std::string& line : rules) {
      const int sid = sidOf(line);
      SCOPED_TRACE(line);
      const _rule_info raw = manager->getRawRule(sid);
      classtypes.insert(raw.classtype);
      const std::vector<std::vector<LayoutFilter>> own = layoutsFor(headerOf(line));
      for (const LayoutFilter& filter : own[layout]) {
        SCOPED_TRACE(line);
        manager->addFilterPolicy(filterPolicy(sid, filter.src, filter.dst, filter.action));
      }
      if (layout % 2 == 1) {
        manager->addSignaturePolicy(signaturePolicy(sid, "drop"));
      }
    }
    loaded += expectGeneratedLinesLoad(classtypes);
    const EngineRun whole = engineTestConfig(world.root());
    EXPECT_TRUE(whole.accepted()) << whole.output;
  }
  EXPECT_GT(loaded, rules.size() * layouts);
}

}  // namespace
}  // namespace kivozeb::test
