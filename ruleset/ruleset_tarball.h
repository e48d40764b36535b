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

/// How far past the first end block the archive is read: far enough to take
/// in the padding of a record of any blocking factor a writer uses and to
/// see the compressed stream end there; what lies further is never read.
inline constexpr std::uint64_t kRulesetEndSlackBytes = 1ull << 20;

/// The bounds one reading holds a release to: the constants above unless a
/// caller (a test) asks for lower ones.
struct RulesetBounds {
  std::uint64_t memberBytes = kMaxRulesetMemberBytes;
  std::uint64_t totalBytes = kMaxRulesetBytes;
  std::size_t members = kMaxRulesetMembers;
};

/// A ruleset tarball checked and unpacked in one reading, into a fresh
/// staging folder of the rules folder (Paths::kRulesDir, the engine folder's
/// parent, so that the unpacked "rules" folder can be renamed into the
/// engine folder). The staging folder is removed with the object.
///
/// unpack() reads the gzip-compressed tarball once, in pieces, and judges
/// every member from its header before anything of it is written, reading
/// the archive as GNU tar reads it:
/// - gzip members that follow one another are one stream; after the last
///   one only zero bytes may follow (any other byte, an HTML page appended
///   to the download say, refuses the tarball), and the stream must be
///   sound wherever it is read;
/// - POSIX ustar, GNU and old v7 headers, long names from GNU long-name and
///   pax records; the archive ends at its first zero block, or where the
///   stream ends between two members (an archive without end blocks). What
///   follows the first zero block is read for kRulesetEndSlackBytes at
///   most (the compressed stream must end cleanly when it ends there), so
///   no run of data after the members costs more;
/// - the archive must hold at least one member and at most
///   RulesetBounds::members; header records (long names, extended and
///   global headers) count against RulesetBounds::totalBytes with their
///   header blocks, as members count with their sizes;
/// - every member name must be the top folder "rules" or a path below it
///   (never absolute, never with a ".", ".." or empty component), without a
///   line end or other control character; leading "./" components are
///   dropped ("tar czf x ./rules"), and "./" itself, the folder unpacked
///   into, is passed over;
/// - every member must be a regular file (type '0', NUL or the contiguous
///   '7') or a folder ('5', or a regular member whose name ends in "/"): a
///   link, device, sparse or other special member is refused; a file must
///   not carry a set-id bit (a folder's bits are never applied); no member
///   is named twice;
/// - no member may be larger than RulesetBounds::memberBytes, nor all
///   together (header records included) larger than
///   RulesetBounds::totalBytes;
/// - every rule file (a file "rules/<name>" with isRulesetFileName(name),
///   the files the conversion reads) and the classification list
///   ("rules/classification.config") must be UTF-8 text without a NUL
///   byte; no folder may have a rule file's name;
/// - at least one rule file other than the lists of withdrawn rules
///   ("deleted.rules", "emerging-deleted.rules") must hold a line that the
///   conversion turns into a rule (RuleParser::isConvertedRulesetLine, the
///   conversion's own reader): a release of empty or comment-only files, or
///   of lines only the pattern takes (a sid inside a content, a rev that is
///   no number), would empty the signature tables. A line longer than a
///   rule line may be is passed over on its length, and is never held
///   whole; the refusal counts such lines.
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
  explicit UnpackedRuleset(const RulesetBounds& bounds = RulesetBounds()) : bounds_(bounds) {}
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
  /// The bytes of the decompressed archive that unpack() read.
  std::uint64_t bytesRead() const { return bytesRead_; }

 private:
  RulesetBounds bounds_;
  std::string staging_;
  int stagingLock_ = -1;  // descriptor of the staging folder, locked
  bool unpacked_ = false;
  std::uint64_t bytesRead_ = 0;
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
