// A real Emerging Threats ruleset parsed, bulk-loaded and read back.

#include <libpq-fe.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "ruleset/rule_parser.h"
#include "tests/db/signature_db_fixture.h"
#include "utils/paths.h"
#include "utils/signature_utils.h"
#include "utils/string_utils.h"

namespace kivozeb::test {
namespace fs = std::filesystem;
namespace {

using KIVO::IPS::_rule_info;
using Row = std::vector<std::string>;

// The test copies a real ruleset into the scratch root, parses it, inserts the classes it met and
// then all rules, and checks the result by two routes. Queries through this helper use their own
// libpq connection and so bypass the library under test; getDefaultSignature then reads the same
// rows through it. Classes must go in before the rules that name them, and the counts must be
// recomputed before they are read. The helper throws on anything but a result set, and hands back
// NULL as an empty string, as PQgetvalue does.
std::vector<Row> rows(const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQsetdbLogin(nullptr, nullptr, nullptr, nullptr, "kivozeb", "postgres", nullptr), &PQfinish);
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
  }
  std::vector<Row> out;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    Row row;
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      row.emplace_back(PQgetvalue(result.get(), r, c));
    }
    out.push_back(row);
  }
  return out;
}

// The default priority of 1 matches the one the test gives to classes that the configuration does
// not describe.
struct ClassInfo {
  std::string description;
  int priority = 1;
};

// "config classification: name,description,priority" lines.
std::map<std::string, ClassInfo> readClassification(const std::string& path) {
  static const std::string kPrefix = "config classification:";
  std::map<std::string, ClassInfo> classes;
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) {
    // Comments, blank lines and lines shorter than the prefix compare unequal and are skipped.
    if (text.compare(0, kPrefix.size(), kPrefix) != 0) {
      continue;
    }
    const std::vector<std::string> parts =
        KIVO::IPS::Utils::StringUtils::split(KIVO::IPS::Utils::StringUtils::trim(text.substr(kPrefix.size())), ',');
    // A description with a comma of its own would give more than three parts. Such a line is
    // skipped, and its class is then treated as one without a description.
    if (parts.size() == 3) {
      classes[parts[0]] = {parts[1], std::atoi(parts[2].c_str())};
    }
  }
  return classes;
}

using RulesetLoadTest = SignatureDbTest;

TEST_F(RulesetLoadTest, RealRulesetRoundTripsThroughTheSignatureTable) {
  // Set when only an excerpt of the ruleset is at hand; it lowers the least number of rules
  // expected below from 10000 to 100.
  bool excerpt = false;
  const std::string source = kivozeb::test::realRulesetDir("et-open-2025", &excerpt);
  const std::string rulesetDir = root.path(KIVO::IPS::Paths::kRulesetDir);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(source)) {
    if (entry.path().extension() == ".rules") {
      // The parser is given bare file names, so the files have to lie in the ruleset directory of
      // the scratch root before it runs.
      fs::copy_file(entry.path(), rulesetDir + "/" + entry.path().filename().string());
      files.push_back(entry.path().filename().string());
    }
  }
  // Directory iteration has no fixed order; sorting makes the order of parsing the same on each
  // run.
  std::sort(files.begin(), files.end());

  KIVO::IPS::Utils::RuleParser parser;
  std::list<_rule_info> rules;
  for (const std::string& file : files) {
    ASSERT_TRUE(parser.parse(file, rules)) << file;
  }
  ASSERT_GT(rules.size(), excerpt ? 100u : 10000u);

  const std::map<std::string, ClassInfo> known = readClassification(source + "/classification.config");
  std::map<std::string, int> perClass;
  std::map<std::string, std::pair<int, int>> expectedCounts;  // enabled, total
  for (const _rule_info& r : rules) {
    ++perClass[r.classtype];
    // The entry is created even for a noalert rule, so a class with nothing else is still
    // expected, with 0 and 0. A class with one alerting, one disabled and one noalert rule has 3
    // in perClass, but 1 enabled of 2 total here.
    auto& [enabled, total] = expectedCounts[r.classtype];
    if (!r.noalert) {
      ++total;
      enabled += r.action != KIVO::IPS::RULES_ACTION_DISABLED ? 1 : 0;
    }
  }
  for (const auto& [name, unused] : perClass) {
    const auto info = known.find(name);
    db.insertSignatureClass(name, info == known.end() ? "" : info->second.description,
                            info == known.end() ? 1 : info->second.priority);
  }

  db.insertSignature(rules);

  // Rows per class equal the records per classtype.
  std::map<std::string, int> stored;
  // The inner join leaves out rows whose class id matches no class, which is why rows with class
  // id 0 are looked for separately below.
  for (const Row& row : rows("SELECT sig_class_name, count(*) FROM signature INNER JOIN sig_class USING "
                             "(sig_class_id) GROUP BY sig_class_name")) {
    stored[row[0]] = std::stoi(row[1]);
  }
  EXPECT_EQ(stored, perClass);
  EXPECT_EQ(queryValue("SELECT count(*) FROM signature WHERE sig_class_id = 0"), "0");

  // Messages and raw lines byte for byte; the ruleset has plenty of
  // messages with backslashes and quotes.
  std::map<std::pair<std::string, int>, std::pair<std::string, std::string>> byKey;
  // Hex text makes the comparison one of bytes. The raw rule is stored as base64, so it is decoded
  // before it is turned into hex.
  for (const Row& row : rows("SELECT sig_sid, sig_rev, encode(convert_to(sig_name, 'UTF8'), 'hex'), "
                             "encode(decode(sig_raw_rule, 'base64'), 'hex') FROM signature")) {
    byKey[{row[0], std::stoi(row[1])}] = {row[2], row[3]};
  }
  // Equal sizes mean that no row was lost and that no two parsed rules share both sid and
  // revision.
  ASSERT_EQ(byKey.size(), rules.size());
  int awkward = 0;
  for (const _rule_info& r : rules) {
    const auto& [msg, raw] = byKey.at({r.sid, r.rev});
    EXPECT_EQ(msg, hex(r.msg)) << r.sid;
    EXPECT_EQ(raw, hex(r.raw_rule)) << r.sid;
    awkward += r.msg.find_first_of("\\\"'") != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(awkward, 0) << "the ruleset should exercise escaping";

  // The library reads every rule back as it was parsed.
  std::set<int> sids;
  for (const _rule_info& r : rules) {
    sids.insert(std::stoi(r.sid));
  }
  // This returns one record per sid, its highest revision, so the result is compared with the
  // number of distinct sids and not with the number of rules.
  const std::map<int, _rule_info> readBack = db.getDefaultSignature(sids);
  ASSERT_EQ(readBack.size(), sids.size());
  for (const _rule_info& r : rules) {
    const _rule_info& back = readBack.at(std::stoi(r.sid));
    if (back.rev != r.rev) {
      continue;  // an older revision of a sid stored twice
    }
    EXPECT_EQ(back.msg, r.msg) << r.sid;
    EXPECT_EQ(back.raw_rule, r.raw_rule) << r.sid;
    EXPECT_EQ(back.references, r.references) << r.sid;
    EXPECT_EQ(back.classtype, r.classtype) << r.sid;
    EXPECT_EQ(back.ip_proto, r.ip_proto) << r.sid;
    EXPECT_EQ(back.ip_src, r.ip_src) << r.sid;
    EXPECT_EQ(back.port_src, r.port_src) << r.sid;
    EXPECT_EQ(back.ip_dst, r.ip_dst) << r.sid;
    EXPECT_EQ(back.port_dst, r.port_dst) << r.sid;
    EXPECT_EQ(back.noalert, r.noalert) << r.sid;
    EXPECT_EQ(back.action, r.action) << r.sid;
    EXPECT_EQ(back.state, r.state) << r.sid;
  }

  // getSignatureCount reads stored columns, so they have to be brought up to date after the bulk
  // insert.
  db.updateSignatureCount();
  for (const auto& [name, enabledAndTotal] : expectedCounts) {
    EXPECT_EQ(db.getSignatureCount(name), enabledAndTotal) << name;
  }
}

}  // namespace
}  // namespace kivozeb::test
