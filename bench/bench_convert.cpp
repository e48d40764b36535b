// Conversion of a full ruleset into the per-classtype rule files: listing,
// parsing and writing, in a private root. Reports the time per conversion
// and the peak resident memory of the run.
//
// The ruleset is read from $KIVOZEB_DATA_DIR/et-open-2025/rules (default:
// the compile-time KIVOZEB_DATA_DIR, else ../shared/data); the benchmark is
// skipped when it is absent.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "convertor/rule_convertor.h"
#include "utils/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace KIVO::IPS;

std::string rulesetSource() {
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

// A private KIVOZEB_ROOT holding the extracted ruleset, its classification
// list and the programs the conversion runs (links to the machine's own).
class ConversionRoot {
 public:
  explicit ConversionRoot(const std::string& source) {
    char pattern[] = "/tmp/kivozeb-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root = pattern;
    setenv(Utils::kRootEnv, root.c_str(), 1);
    const fs::path rulesetDir = Utils::resolvePath(Paths::kRulesetDir);
    fs::create_directories(rulesetDir);
    fs::copy(source, rulesetDir, fs::copy_options::recursive);
    // The reset sets the list of withdrawn rules aside before converting.
    const fs::path withdrawn = rulesetDir / "emerging-deleted.rules";
    if (fs::exists(withdrawn)) {
      fs::rename(withdrawn, withdrawn.string() + ".bak");
    }
    fs::copy_file(rulesetDir / "classification.config", Utils::resolvePath(Paths::kClassificationConfig));
    fs::create_directories(Utils::resolvePath(Paths::kDatabaseDir));
    fs::create_directories(root + "/bin");
    for (const char* program : {Paths::kRm, Paths::kMkdir, Paths::kTouch}) {
      fs::create_symlink(program, Utils::resolvePath(program));
    }
  }
  ~ConversionRoot() {
    unsetenv(Utils::kRootEnv);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

 private:
  std::string root;
};

// Forgets the process's memory peak so far (Linux), so that the peak read
// afterwards belongs to the benchmark alone.
void resetPeakMemory() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
}

double peakMemoryMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool runPipeline(RuleConvertor& convertor) {
  std::vector<ClassificationInfo> list;
  return convertor.removeAllSignatureFile() && convertor.createSignatureDir() &&
         convertor.readClassificationFileAndGetInfo(list) && convertor.touchSignatureFile(list) &&
         convertor.convertRulesetToSignature();
}

// The whole rebuild of the signature folder: remove, create, classification
// list, empty files per classtype, conversion of every ruleset file.
void BM_ConvertRulesetPipeline(benchmark::State& state) {
  const std::string source = rulesetSource();
  if (source.empty()) {
    state.SkipWithError("ruleset data et-open-2025 is absent");
    return;
  }
  const ConversionRoot root(source);
  resetPeakMemory();
  for (auto _ : state) {
    RuleConvertor convertor;
    if (!runPipeline(convertor)) {
      state.SkipWithError("conversion failed");
      return;
    }
  }
  state.counters["peak_rss_MiB"] = peakMemoryMiB();
}
BENCHMARK(BM_ConvertRulesetPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The conversion step alone (listing, parsing, writing the rules), over a
// folder whose empty per-classtype files already exist.
void BM_ConvertRulesetOnly(benchmark::State& state) {
  const std::string source = rulesetSource();
  if (source.empty()) {
    state.SkipWithError("ruleset data et-open-2025 is absent");
    return;
  }
  const ConversionRoot root(source);
  resetPeakMemory();
  for (auto _ : state) {
    state.PauseTiming();
    RuleConvertor convertor;
    std::vector<ClassificationInfo> list;
    const bool prepared = convertor.removeAllSignatureFile() && convertor.createSignatureDir() &&
                          convertor.readClassificationFileAndGetInfo(list) && convertor.touchSignatureFile(list);
    state.ResumeTiming();
    if (!prepared || !convertor.convertRulesetToSignature()) {
      state.SkipWithError("conversion failed");
      return;
    }
  }
  state.counters["peak_rss_MiB"] = peakMemoryMiB();
}
BENCHMARK(BM_ConvertRulesetOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
