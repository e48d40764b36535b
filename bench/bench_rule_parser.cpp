// Reading a whole ruleset with the rule parser: every .rules file of
// et-open-2025, once as ruleset files (parse: active rules that carry a
// severity) and once as rule files (parseSignature: every rule line,
// commented ones included). Reports rules per second and the peak resident
// memory of the run.
//
// The ruleset is read from $KIVOZEB_DATA_DIR/et-open-2025/rules (default:
// the compile-time KIVOZEB_DATA_DIR, else ../shared/data); the benchmark is
// skipped when it is absent. bench/suricata_update_parse.py reads the same
// files for comparison (see bench/README.md).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/rule_info.h"
#include "utils/paths.h"
#include "utils/rule_parser.h"

namespace {

namespace fs = std::filesystem;
using KIVO::IPS::_rule_info;
using KIVO::IPS::Utils::RuleParser;

std::string parserRulesetSource() {
  std::string data;
  if (const char* fromEnv = std::getenv("KIVOZEB_DATA_DIR")) {
    data = fromEnv;
  } else {
#ifdef KIVOZEB_DATA_DIR
    data = KIVOZEB_DATA_DIR;
#else
    data = "../shared/data";
#endif
  }
  const std::string rules = data + "/et-open-2025/rules";
  return fs::is_directory(rules) ? rules : std::string();
}

// A private KIVOZEB_ROOT whose ruleset and signature folders link to the
// ruleset's .rules files.
class ParserRoot {
 public:
  explicit ParserRoot(const std::string& source) {
    char pattern[] = "/tmp/kivozeb-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    setenv(KIVO::IPS::Utils::kRootEnv, root_.c_str(), 1);
    const fs::path rulesetDir = KIVO::IPS::Utils::resolvePath(KIVO::IPS::Paths::kRulesetDir);
    const fs::path signatureDir = KIVO::IPS::Utils::resolvePath(KIVO::IPS::Paths::kSignatureDir);
    fs::create_directories(rulesetDir);
    fs::create_directories(signatureDir);
    for (const auto& entry : fs::directory_iterator(source)) {
      if (entry.path().extension() == ".rules") {
        files_.push_back(entry.path().filename().string());
        fs::create_symlink(entry.path(), rulesetDir / entry.path().filename());
        fs::create_symlink(entry.path(), signatureDir / entry.path().filename());
      }
    }
    std::sort(files_.begin(), files_.end());
  }
  ~ParserRoot() {
    unsetenv(KIVO::IPS::Utils::kRootEnv);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  ParserRoot(const ParserRoot&) = delete;
  ParserRoot& operator=(const ParserRoot&) = delete;

  const std::vector<std::string>& files() const { return files_; }

 private:
  std::string root_;
  std::vector<std::string> files_;
};

// Forgets the process's memory peak so far (Linux), so that the peak read
// afterwards belongs to this benchmark.
void forgetPeakMemory() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
}

double peakMemoryMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

using Reader = bool (RuleParser::*)(const std::string&, std::list<_rule_info>&);

// Reads every file per iteration, keeping one file's records at a time as
// the conversion does.
void readRuleset(benchmark::State& state, Reader reader) {
  const std::string source = parserRulesetSource();
  if (source.empty()) {
    state.SkipWithError("ruleset data et-open-2025 is absent");
    return;
  }
  const ParserRoot root(source);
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
}

void BM_ParseRulesetFiles(benchmark::State& state) { readRuleset(state, &RuleParser::parse); }
BENCHMARK(BM_ParseRulesetFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseSignatureEveryRuleLine(benchmark::State& state) {
  readRuleset(state, &RuleParser::parseSignature);
}
BENCHMARK(BM_ParseSignatureEveryRuleLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
