#ifndef KIVOZEB_UTILS_RULESET_TARBALL_H
#define KIVOZEB_UTILS_RULESET_TARBALL_H

#include <cstdint>
#include <string>

namespace KIVO::IPS::Utils {

/// The one top folder of a ruleset tarball, as the vendor lays it out.
inline constexpr char kRulesetTopFolder[] = "rules";

/// The largest member a ruleset tarball may hold, and the largest sum of its
/// members. The vendors' largest rule file is a few MiB and a whole release a
/// few tens; a member beyond this is no ruleset (a small download can hold a
/// huge sparse member) and would cost the conversion its size in memory.
inline constexpr std::uint64_t kMaxRulesetMemberBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxRulesetBytes = 512ull << 20;

/// Whether the gzip-compressed tarball at `tarball` (a resolved path) may be
/// extracted as a ruleset, judged without extracting anything and without
/// holding any member whole in memory:
/// - tar must list it to the end with exit status 0, and it must hold at
///   least one member;
/// - every member name must be the top folder "rules" or a path below it
///   (never absolute, never climbing with "..");
/// - every member must be a regular file or a folder (a link, device or
///   other special member could make the extraction write elsewhere);
/// - no member may be larger than kMaxRulesetMemberBytes, nor all together
///   larger than kMaxRulesetBytes;
/// - it must hold at least one rule file ("rules/<name>.rules", the lists
///   of withdrawn rules "deleted.rules" and "emerging-deleted.rules" not
///   counted);
/// - every rule file must be text the engine and the database read: UTF-8
///   without a NUL byte (read as tar extracts it to a pipe, in pieces).
/// Each refusal is logged.
bool isRulesetTarballSound(const std::string& tarball);

/// Whether `name` (a file name without folder) is a list of withdrawn rules
/// that the conversion leaves out.
bool isWithdrawnRuleList(const std::string& name);

}  // namespace KIVO::IPS::Utils

#endif
