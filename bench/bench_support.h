#ifndef KIVOZEB_BENCH_BENCH_SUPPORT_H
#define KIVOZEB_BENCH_BENCH_SUPPORT_H

// What the benchmarks share beyond the test helpers (tests/support): where
// the real ruleset lies, scratch roots whose programs are the machine's
// own, the policies of the policy benchmarks, and memory peaks.

#include <cstddef>
#include <string>
#include <vector>

#include "ruleset/classification_info.h"

#include "tests/support/scratch_root.h"

namespace kivozeb::bench {

/// The policies storePolicies() writes.
inline constexpr int kSignaturePolicies = 1000;
inline constexpr int kFilterPolicies = 200;

/// The rules folder of the real ruleset et-open-2025 ($KIVOZEB_DATA_DIR or
/// the shared data folder): its .rules files and classification.config.
/// Throws std::runtime_error when it is absent.
std::string rulesetFolder();
/// The release tarball of that ruleset (emerging.rules.tar.gz). Throws
/// std::runtime_error when it is absent.
std::string rulesetTarball();

/// Makes the programs the package runs (mv, cp, rm, tar, touch, mkdir,
/// wget) links to the machine's own inside `root`, so that no recording
/// wrapper is measured.
void useMachinePrograms(const test::ScratchRoot& root);

/// Stores kSignaturePolicies signature policies and kFilterPolicies filter
/// policies directly in the policy tables, on rules spread evenly over
/// every classtype of the package database and its signature folder:
/// filters two per sid (source and destination, source alone, destination
/// alone), half of them on sids that have a signature policy. Returns the
/// number of raw sids with a policy. Throws std::runtime_error when the
/// database cannot be reached or the ruleset has too few rules.
size_t storePolicies();

/// The classtype of `classes` whose rule file (in the current scratch root)
/// holds the most rules, with their sids in file order in `sids`. Throws
/// std::runtime_error when a rule file cannot be read.
std::string largestClasstype(const std::vector<KIVO::IPS::ClassificationInfo>& classes, std::vector<int>& sids);

/// Forgets the process's memory peak so far (Linux), so that the next
/// peakMemoryMiB() belongs to what runs from now on.
void forgetPeakMemory();
/// The process's peak resident memory (VmHWM) since the last
/// forgetPeakMemory(), in MiB.
double peakMemoryMiB();
/// The largest peak resident memory of the programs run and waited for so
/// far (wget, tar, cp...), in MiB.
double childrenPeakMiB();

}  // namespace kivozeb::bench

#endif
