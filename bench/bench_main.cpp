// The benchmark program's entry: the benchmark library's flags, with the
// usual command-line conventions: --help lists the flags on standard
// output (status 0); an unknown flag or a stray argument is refused on
// standard error with the usage line and status 2.

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

const char kUsage[] =
    "usage: kivozeb_bench [--benchmark_filter=REGEX] [--benchmark_FLAG=VALUE ...]\n"
    "       kivozeb_bench --help\n";

void printHelp() {
  std::fputs(kUsage, stdout);
  std::fputs("\n", stdout);
  benchmark::PrintDefaultHelp();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv, printHelp);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
