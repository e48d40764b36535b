// Reading a whole ruleset with the rule parser: every .rules file of
// et-open-2025, once as ruleset files (parse: active rules that carry a
// severity) and once as rule files (parseSignature: every rule line,
// commented ones included). Reports rules per second and the peak resident
// memory of the run.
//
// The ruleset is read from $KIVOZEB_DATA_DIR/et-open-2025/rules (default:
// the shared data folder beside the repository); the benchmark is skipped
// when it is absent. bench/suricata_update_parse.py reads the same files for
// comparison (see bench/README.md).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "db/rule_info.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"
#include "utils/rule_parser.h"

namespace {

namespace fs = std::filesystem;
using KIVO::IPS::_rule_info;
using KIVO::IPS::Utils::RuleParser;
using namespace kivozeb::bench;

// A scratch root whose ruleset and signature folders link to the ruleset's
// .rules files.
class ParserRoot {
 public:
  ParserRoot() {
    for (const auto& entry : fs::directory_iterator(rulesetFolder())) {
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
void readRuleset(benchmark::State& state, Reader reader) {
  try {
    const ParserRoot root;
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

void BM_ParseRulesetFiles(benchmark::State& state) { readRuleset(state, &RuleParser::parse); }
BENCHMARK(BM_ParseRulesetFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseSignatureEveryRuleLine(benchmark::State& state) {
  readRuleset(state, &RuleParser::parseSignature);
}
BENCHMARK(BM_ParseSignatureEveryRuleLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
