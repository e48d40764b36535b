// Conversion of a full ruleset into the per-classtype rule files: listing,
// parsing and writing, in a scratch root. Reports the time per conversion
// and the peak resident memory of the run.
//
// The ruleset is read from $KIVOZEB_DATA_DIR/et-open-2025/rules (default:
// the shared data folder beside the repository); the benchmark is skipped
// when it is absent. bench/suricata_update_convert.sh times the distribution's
// tool on the same ruleset for comparison (see bench/README.md).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "ruleset/rule_convertor.h"
#include "tests/support/scratch_root.h"
#include "tests/support/signature_world.h"
#include "utils/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace KIVO::IPS;
using namespace kivozeb::bench;

// A scratch root holding the extracted ruleset and its classification list,
// with the machine's own programs.
class ConversionRoot {
 public:
  ConversionRoot() {
    kivozeb::test::installRuleset(root_, rulesetFolder());
    useMachinePrograms(root_);
    // The reset sets the list of withdrawn rules aside before converting.
    const std::string withdrawn = root_.path(Paths::kRulesetDir) + "/emerging-deleted.rules";
    if (fs::exists(withdrawn)) {
      fs::rename(withdrawn, withdrawn + ".bak");
    }
  }

 private:
  kivozeb::test::ScratchRoot root_;
};

// Remove, create, classification list, empty files per classtype: what
// precedes the conversion of the ruleset files.
bool prepareSignatureFolder(RuleConvertor& convertor) {
  std::vector<ClassificationInfo> list;
  return convertor.removeAllSignatureFile() && convertor.createSignatureDir() &&
         convertor.readClassificationFileAndGetInfo(list) && convertor.touchSignatureFile(list);
}

// The whole rebuild of the signature folder: preparation and conversion of
// every ruleset file.
void BM_ConvertRulesetPipeline(benchmark::State& state) {
  try {
    const ConversionRoot root;
    forgetPeakMemory();
    for (auto _ : state) {
      RuleConvertor convertor;
      if (!prepareSignatureFolder(convertor) || !convertor.convertRulesetToSignature()) {
        state.SkipWithError("conversion failed");
        return;
      }
    }
    state.counters["peak_rss_MiB"] = peakMemoryMiB();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ConvertRulesetPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The conversion step alone (listing, parsing, writing the rules), over a
// folder whose empty per-classtype files already exist.
void BM_ConvertRulesetOnly(benchmark::State& state) {
  try {
    const ConversionRoot root;
    forgetPeakMemory();
    for (auto _ : state) {
      state.PauseTiming();
      RuleConvertor convertor;
      const bool prepared = prepareSignatureFolder(convertor);
      state.ResumeTiming();
      if (!prepared || !convertor.convertRulesetToSignature()) {
        state.SkipWithError("conversion failed");
        return;
      }
    }
    state.counters["peak_rss_MiB"] = peakMemoryMiB();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ConvertRulesetOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
