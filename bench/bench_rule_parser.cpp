// Reading a whole ruleset with the rule parser: every .rules file of each
// real ruleset (et-open-2025, where every rule carries a severity, and
// et-open-a, where most do not), once as ruleset files (parse: active rules
// that carry a severity) and once as rule files (parseSignature: every rule
// line, commented ones included). Reports rules per second and the peak
// resident memory of the run.
//
// Judging rule lines with the rule-line matcher alone: every line of each
// real ruleset in both grammars, and a rule file of lines built to make the
// pattern's backtracking try every combination of their options (a msg,
// sid and signature_severity option repeated 20 times, no comma after the
// severity: 792 bytes a line), judged in memory, by the release check
// (UnpackedRuleset::unpack of a tarball holding it) and by the conversion's
// reader (RuleParser::parse).
//
// The rulesets are read from $KIVOZEB_DATA_DIR/<ruleset>/rules (default: the
// shared data folder beside the repository); a benchmark is skipped when its
// ruleset is absent. bench/suricata_update_parse.py reads the same files for
// comparison (see bench/README.md).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "ruleset/rule_line_matcher.h"
#include "ruleset/rule_parser.h"
#include "ruleset/ruleset_tarball.h"
#include "tests/support/net_namespace.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"
#include "utils/rule_info.h"

namespace {

namespace fs = std::filesystem;
using KIVO::IPS::_rule_info;
using KIVO::IPS::Utils::matchRuleLine;
using KIVO::IPS::Utils::RuleGrammar;
using KIVO::IPS::Utils::RuleLineGroups;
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

// Every line of the ruleset's .rules files.
std::vector<std::string> rulesetLines(const std::string& ruleset) {
  const std::string folder = kivozeb::test::sharedDataDir() + "/" + ruleset + "/rules";
  if (!fs::is_directory(folder)) {
    throw std::runtime_error("ruleset data " + ruleset + " is absent");
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".rules") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The matcher on each line, per iteration.
void judgeLines(benchmark::State& state, const std::vector<std::string>& lines, RuleGrammar grammar) {
  size_t bytes = 0;
  for (const std::string& line : lines) {
    bytes += line.size() + 1;
  }
  size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const std::string& line : lines) {
      RuleLineGroups groups;
      matched += matchRuleLine(grammar, line, groups) ? 1 : 0;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["lines"] = static_cast<double>(lines.size());
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines.size() * state.iterations()), benchmark::Counter::kIsRate);
}

// BM_JudgeRuleLines/<ruleset>/<grammar>.
void judgeRuleset(benchmark::State& state, const std::string& ruleset, RuleGrammar grammar) {
  try {
    judgeLines(state, rulesetLines(ruleset), grammar);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// A line on which the pattern's backtracking tries every msg, sid and
// signature_severity combination before it fails: 792 bytes, which the
// pattern gives up on after its match limit (about 0.15 s).
std::string backtrackingLine() {
  std::string line = "alert http any any -> any any (";
  for (int i = 0; i < 20; ++i) {
    line += "msg:\"a\"; sid:1; signature_severity x; ";
  }
  return line + ")";
}

// `kib` KiB of such lines, then one line the release check and the
// conversion accept, so that both read every line before it.
std::string backtrackingRuleFile(size_t kib) {
  const std::string line = backtrackingLine() + "\n";
  const std::string last =
      "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 (msg:\"ET TEST\"; sid:2000001; rev:1; metadata:signature_severity "
      "Major, created_at 2010_07_30;)\n";
  const size_t size = kib << 10;
  std::string text;
  text.reserve(size);
  while (text.size() + line.size() + last.size() <= size) {
    text += line;
  }
  return text + last;
}

// BM_JudgeBacktrackingLines/<KiB>: the matcher alone, ruleset grammar.
void judgeBacktrackingLines(benchmark::State& state) {
  const std::string text = backtrackingRuleFile(static_cast<size_t>(state.range(0)));
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  judgeLines(state, lines, RuleGrammar::kRuleset);
}

// BM_ReleaseCheckBacktrackingRuleFile/<KiB>: a release tarball of that rule
// file and classification.config, checked and unpacked.
void releaseCheckBacktrackingRuleFile(benchmark::State& state) {
  try {
    kivozeb::test::ScratchRoot root;
    useMachinePrograms(root);
    const std::string text = backtrackingRuleFile(static_cast<size_t>(state.range(0)));
    const std::string work = root.root() + "/pack";
    fs::create_directories(work + "/rules");
    std::ofstream(work + "/rules/emerging-crafted.rules", std::ios::binary) << text;
    std::ofstream(work + "/rules/classification.config") << "config classification: trojan-activity,A Network Trojan was detected,1\n";
    const std::string tarball = root.root() + "/emerging.rules.tar.gz";
    std::string out;
    if (kivozeb::test::runCommand({"tar", "-czf", tarball, "-C", work, "rules"}, &out) != 0) {
      throw std::runtime_error("tar failed: " + out);
    }
    state.counters["tarball_KiB"] = static_cast<double>(fs::file_size(tarball)) / 1024.0;
    for (auto _ : state) {
      KIVO::IPS::Utils::UnpackedRuleset release;
      if (!release.unpack(tarball)) {
        state.SkipWithError("the release check refused the tarball");
        return;
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// BM_ParseBacktrackingRuleFile/<KiB>: the conversion's reader on that file.
void parseBacktrackingRuleFile(benchmark::State& state) {
  try {
    kivozeb::test::ScratchRoot root;
    const std::string text = backtrackingRuleFile(static_cast<size_t>(state.range(0)));
    root.writeFile(std::string(KIVO::IPS::Paths::kRulesetDir) + "/emerging-crafted.rules", text);
    for (auto _ : state) {
      RuleParser parser;
      std::list<_rule_info> records;
      if (!parser.parse("emerging-crafted.rules", records) || records.size() != 1) {
        state.SkipWithError("the reader did not read the one rule");
        return;
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// A ruleset line of `bytes` bytes (line end not included) shaped as the
// update benchmark's crafted releases: a source list that may end at any of
// its "]", then a msg, a sid and, with `costly`, a severity and the list
// written "]a" repeated, so that no header can follow the list and the
// matcher works out its whole header (its costliest work per byte).
std::string craftedLongLine(size_t bytes, bool costly) {
  const std::string head = "alert tcp [";
  const std::string tail = costly ? " any -> any any (msg:\"ET TEST long\"; sid:2999999; rev:1; "
                                    "metadata:signature_severity Major, updated_at 2026_01_01;)"
                                  : " any -> any any (msg:\"ET TEST long\"; sid:2999999; rev:1;)";
  std::string list(bytes - head.size() - tail.size(), ']');
  for (size_t i = 1; costly && i < list.size(); i += 2) {
    list[i] = 'a';
  }
  return head + list + tail;
}

// BM_JudgeCraftedLongLine/<bytes>/<costly>: the matcher alone on one such
// line, ruleset grammar; bytes_per_second gives the cost per byte.
void judgeCraftedLongLine(benchmark::State& state) {
  judgeLines(state, {craftedLongLine(static_cast<size_t>(state.range(0)), state.range(1) != 0)},
             RuleGrammar::kRuleset);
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
    for (RuleGrammar grammar : {RuleGrammar::kRule, RuleGrammar::kRuleset}) {
      const std::string name = std::string("BM_JudgeRuleLines/") + ruleset +
                               (grammar == RuleGrammar::kRule ? "/rule" : "/ruleset");
      benchmark::RegisterBenchmark(name.c_str(), [ruleset, grammar](benchmark::State& state) {
        judgeRuleset(state, ruleset, grammar);
      })->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
  // 32 KiB (41 lines) for a figure the pattern itself can reach; 64 MiB,
  // the largest rule file a release may hold.
  for (int64_t kib : {int64_t{32}, int64_t{64} << 10}) {
    benchmark::RegisterBenchmark("BM_JudgeBacktrackingLines", judgeBacktrackingLines)
        ->Arg(kib)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_ReleaseCheckBacktrackingRuleFile", releaseCheckBacktrackingRuleFile)
        ->Arg(kib)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_ParseBacktrackingRuleFile", parseBacktrackingRuleFile)
        ->Arg(kib)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  // The longest line that is still a rule (the engine's bound less the
  // "#" a disabled copy adds), in its cheap and its costliest shape.
  benchmark::RegisterBenchmark("BM_JudgeCraftedLongLine", judgeCraftedLongLine)
      ->ArgNames({"bytes", "costly"})
      ->Args({static_cast<int64_t>(RuleParser::kLongestRulesetLine), 0})
      ->Args({static_cast<int64_t>(RuleParser::kLongestRulesetLine), 1})
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
