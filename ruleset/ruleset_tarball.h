#ifndef KIVOZEB_UTILS_RULESET_TARBALL_H
#define KIVOZEB_UTILS_RULESET_TARBALL_H

#include <cstddef>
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
/// The most members (files and folders) a ruleset tarball may hold. Real
/// releases hold well under a hundred; a release of thousands of tiny files
/// would hold the update lock for the time it takes to process them.
inline constexpr std::size_t kMaxRulesetMembers = 2000;

/// A ruleset tarball checked and unpacked in one reading, into a fresh
/// staging folder of the rules folder (Paths::kRulesDir, the engine folder's
/// parent, so that the unpacked "rules" folder can be renamed into the
/// engine folder). The staging folder is removed with the object.
///
/// unpack() reads the gzip-compressed tarball once, in pieces, and judges
/// every member from its header before anything of it is written:
/// - the archive must decompress and read to its end without error, and
///   hold at least one member and at most kMaxRulesetMembers;
/// - every member name must be the top folder "rules" or a path below it
///   (never absolute, never with a ".", ".." or empty component), without a
///   line end or other control character;
/// - every member must be a regular file or a folder (a link, device,
///   sparse or other special member is refused), without a set-id bit, and
///   named only once;
/// - no member may be larger than kMaxRulesetMemberBytes, nor all together
///   larger than kMaxRulesetBytes;
/// - every rule file ("rules/<name>.rules") must be UTF-8 text without a
///   NUL byte;
/// - at least one rule file other than the lists of withdrawn rules
///   ("deleted.rules", "emerging-deleted.rules") must hold a rule line
///   that the conversion reads (an active line of the ruleset-line
///   pattern): a release of empty or comment-only files would empty the
///   signature tables.
/// Only folders (0755) and regular files (0644) are created, below the
/// staging folder and never through an existing entry. Each refusal or
/// failure is logged ("Failed to list tarball [%s]" when the archive cannot
/// be read at all) and returns false; whatever was written is removed with
/// the object.
///
/// While the object lives it holds an exclusive lock (flock) on its staging
/// folder, so that removeLeftoverStagingFolders() tells a folder in use
/// from one that a killed process left.
class UnpackedRuleset {
 public:
  UnpackedRuleset() = default;
  ~UnpackedRuleset();
  UnpackedRuleset(const UnpackedRuleset&) = delete;
  UnpackedRuleset& operator=(const UnpackedRuleset&) = delete;

  /// Checks and unpacks `tarball` (a resolved path). May be called once.
  bool unpack(const std::string& tarball);

  /// True once unpack() succeeded.
  bool unpacked() const { return unpacked_; }
  /// The staging folder ("" before unpack() made it).
  const std::string& staging() const { return staging_; }
  /// The unpacked top folder: staging() + "/rules".
  std::string rulesFolder() const;

 private:
  std::string staging_;
  int stagingLock_ = -1;  // descriptor of the staging folder, locked
  bool unpacked_ = false;
};

/// Removes the staging folders (".extract.*" in Paths::kRulesDir) that
/// unpackings killed part-way left behind: those whose lock can be taken at
/// once. A folder another process (or object) is unpacking into stays.
/// Each removal is logged; a folder that cannot be removed is logged and
/// left. Never throws.
void removeLeftoverStagingFolders();

/// Whether `name` (a file name without folder) is a list of withdrawn rules
/// that the conversion leaves out.
bool isWithdrawnRuleList(const std::string& name);

}  // namespace KIVO::IPS::Utils

#endif
