// Reading a whole ruleset with the rule parser: every .rules file of each
// real ruleset (et-open-2025, where every rule carries a severity, and
// et-open-a, where most do not), once as ruleset files (parse: active rules
// that carry a severity) and once as rule files (parseSignature: every rule
// line, commented ones included). Reports rules per second and the peak
// resident memory of the run.
//
// The rulesets are read from $KIVOZEB_DATA_DIR/<ruleset>/rules (default: the
// shared data folder beside the repository); a benchmark is skipped when its
// ruleset is absent. bench/suricata_update_parse.py reads the same files for
// comparison (see bench/README.md).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "ruleset/rule_parser.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"
#include "utils/rule_info.h"

namespace {

namespace fs = std::filesystem;
using KIVO::IPS::_rule_info;
using KIVO::IPS::Utils::RuleParser;
using namespace kivozeb::bench;

// A scratch root whose ruleset and signature folders link to the ruleset's
// .rules files.
class ParserRoot {
 public:
  explicit ParserRoot(const std::string& ruleset) {
    const std::string folder = kivozeb::test::sharedDataDir() + "/" + ruleset + "/rules";
    if (!fs::is_directory(folder)) {
      throw std::runtime_error("ruleset data " + ruleset + " is absent");
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".rules") {
        continue;
      }
      const std::string name = entry.path().filename().string();
      files_.push_back(name);
      fs::create_symlink(entry.path(), root_.path(KIVO::IPS::Paths::kRulesetDir) + "/" + name);
      fs::create_symlink(entry.path(), root_.path(KIVO::IPS::Paths::kSignatureDir) + "/" + name);
    }
    std::sort(files_.begin(), files_.end());
  }

  const std::vector<std::string>& files() const { return files_; }

 private:
  kivozeb::test::ScratchRoot root_;
  std::vector<std::string> files_;
};

using Reader = bool (RuleParser::*)(const std::string&, std::list<_rule_info>&);

// Reads every file per iteration, keeping one file's records at a time as
// the conversion does.
void readRuleset(benchmark::State& state, const std::string& ruleset, Reader reader) {
  try {
    const ParserRoot root(ruleset);
    forgetPeakMemory();
    size_t rules = 0;
    for (auto _ : state) {
      RuleParser parser;
      for (const std::string& file : root.files()) {
        std::list<_rule_info> records;
        if (!(parser.*reader)(file, records)) {
          state.SkipWithError("reading a ruleset file failed");
          return;
        }
        rules += records.size();
        benchmark::DoNotOptimize(records);
      }
    }
    state.counters["rules_per_s"] = benchmark::Counter(static_cast<double>(rules), benchmark::Counter::kIsRate);
    state.counters["rules"] = static_cast<double>(rules) / static_cast<double>(state.iterations());
    state.counters["files"] = static_cast<double>(root.files().size());
    state.counters["peak_rss_MiB"] = peakMemoryMiB();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// BM_ParseRulesetFiles/<ruleset> and BM_ParseSignatureEveryRuleLine/<ruleset>.
const bool registered = [] {
  for (const char* ruleset : {"et-open-2025", "et-open-a"}) {
    benchmark::RegisterBenchmark((std::string("BM_ParseRulesetFiles/") + ruleset).c_str(),
                                 [ruleset](benchmark::State& state) { readRuleset(state, ruleset, &RuleParser::parse); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        (std::string("BM_ParseSignatureEveryRuleLine/") + ruleset).c_str(),
        [ruleset](benchmark::State& state) { readRuleset(state, ruleset, &RuleParser::parseSignature); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
