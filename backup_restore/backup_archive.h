#ifndef KIVOZEB_BACKUP_RESTORE_BACKUP_ARCHIVE_H
#define KIVOZEB_BACKUP_RESTORE_BACKUP_ARCHIVE_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Checks of a backup archive and of the values read from its members, shared
// by the manager and the tasks. Every refusal throws IPSParamException whose
// text says what is wrong; nothing here changes live state.
namespace KIVO::IPS::Backup {

/// Bounds of an archive, far above what real settings, policies and devices
/// take, so that a crafted archive cannot make a restore use unbounded
/// memory or time: the archive file, the members' count, each member's
/// size and their total size.
inline constexpr long long kMaxArchiveBytes = 48LL << 20;
inline constexpr size_t kMaxMembers = 64;
inline constexpr long long kMaxMemberBytes = 16LL << 20;
inline constexpr long long kMaxMembersBytes = 32LL << 20;

/// First bounds what a decompressor and tar would get through with
/// checkArchiveStream() (archive_stream.h), refusing there before tar runs.
/// Then lists the archive at `path` with "/bin/tar" (names as stored, types
/// from the verbose listing) without extracting it. Both listings are read
/// as tar writes them and each member is judged as soon as it is listed; at
/// the first refusal both listings are ended (their process groups killed),
/// so an archive of millions of members costs its first few. Refuses an
/// archive that tar cannot list to the end ("Backup file cannot be read as
/// an archive"), and any member that is not a plain file with a plain name
/// at the archive's top ("Backup file member [<name>] is not a plain file"
/// / "... has a name with a folder"): links, hard links, FIFOs, devices,
/// folders (the top folder "./" excepted), absolute names and names with
/// "..". Refuses more than kMaxMembers members ("Backup file holds too many
/// members"), a member larger than kMaxMemberBytes ("Backup file member
/// [<name>] is too large"), members larger than kMaxMembersBytes together
/// ("Backup file members are too large"), and a listing that reads more
/// than kMaxArchiveBytes of the (decompressed) archive ("Backup file is too
/// large when unpacked": header records, say, that tar reads without
/// listing anything), counted from tar's checkpoints; what follows the end
/// of the archive tar never reads. A listing line longer than any plain
/// member's is refused ("Backup file lists a member with too long a name").
void checkArchiveMembers(const std::string& path);

/// Every entry of the extracted work folder `dir` must be a regular file
/// with one link, of at most kMaxMemberBytes; anything else is refused.
void checkExtractedMembers(const std::string& dir);

/// The archive's format version from "backup.info" in `dir`: 1 or 2.
/// Refuses a missing version file or key ("Backup file has no version")
/// and any other value ("Unsupported backup version [<value>]").
int readArchiveVersion(const std::string& dir);

/// Throws IPSParamException with `text`, after logging it.
[[noreturn]] void refuse(const std::string& text);

/// `dir` + "/" + `member`.
std::string memberPath(const std::string& dir, const std::string& member);

/// True when the member file exists in `dir`.
bool hasMember(const std::string& dir, const std::string& member);

/// A value of a member as read strictly, with the number (from 1) of its
/// line.
struct MemberValue {
  std::string text;
  int line = 0;
};
using MemberValues = std::map<std::string, MemberValue>;

/// A section of a member: the line of its header and its values.
struct MemberSection {
  int line = 0;
  MemberValues values;
};
using MemberSections = std::map<std::string, MemberSection>;

/// A key a member may hold, and what its value must be: `accepts` judges
/// the value's text (empty: any text).
struct MemberKey {
  std::string key;
  std::function<bool(const std::string&)> accepts;
};

/// The longest value a member may hold: the settings readers read a value
/// into a buffer of 1,024 bytes with its terminator.
inline constexpr size_t kMaxMemberValueBytes = 1023;

/// Reads the key/value member `member` of `dir` strictly: every line is
/// blank, a comment ("#" first) or key=value (the key is the text before
/// the first "=", without blanks), each key one of `keys` and given once,
/// its value one line of at most kMaxMemberValueBytes that the key's rule
/// accepts. Refuses (refuse()) the first line that fails, naming the member
/// and the line: "Unreadable line in <member> (line N)", "Section header in
/// ...", "Unknown key [k] in ...", "Repeated key [k] in ...", "Too long a
/// value of [k] in ...", "Line end in <member> key [k] (line N)", "Invalid
/// <k> [<value>] in <member> (line N)"; and a member that cannot be read.
/// An empty member holds no values.
MemberValues readMemberStrictly(const std::string& dir, const std::string& member, const std::vector<MemberKey>& keys);

/// Reads the section member `member` of `dir` strictly, as above, with
/// section headers ("[name]", no blanks in the name, each name once) and
/// every key=value line inside a section ("Key outside a section in
/// <member> (line N)", "Repeated section [s] in ..."); a refusal about a
/// value names its section: "... in <member> section [s] (line N)", "Line
/// end in <k> of <member> section [s] (line N)".
MemberSections readMemberSectionsStrictly(const std::string& dir, const std::string& member,
                                          const std::vector<MemberKey>& keys);

/// " (line N)", the place of a value in a refusal.
std::string onLine(int line);

/// Rules of member values: "yes" or "no"; a decimal number from `low` to
/// `high` (digits only); one of `choices`.
bool isYesNo(const std::string& value);
std::function<bool(const std::string&)> decimalBetween(long long low, long long high);
std::function<bool(const std::string&)> oneOf(std::vector<std::string> choices);

/// A boolean of a member that isYesNo(): true for "yes".
bool settingsBool(const std::string& value);

/// Gives up the plan a task's Validate() kept in `kept`, when it was made
/// from the members in `dir` (its field `dir`); null otherwise. `kept` is
/// empty afterwards, so a plan is applied at most once.
template <typename Plan>
std::shared_ptr<const Plan> takePlan(std::shared_ptr<const Plan>& kept, const std::string& dir) {
  std::shared_ptr<const Plan> taken = std::exchange(kept, nullptr);
  return taken != nullptr && taken->dir == dir ? taken : nullptr;
}

}  // namespace KIVO::IPS::Backup

#endif
