#include "backup_restore/backup_archive.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <vector>

#include "backup_restore/archive_stream.h"
#include "backup_restore/backup_restore_manager.h"
#include "platform/klibc.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/program_utils.h"
#include "utils/string_utils.h"

namespace KIVO::IPS::Backup {

using Utils::FileUtils;

namespace {

// What tar reads of an archive is counted in checkpoints: tar writes a line
// holding kCheckpointMark to its standard error every kCheckpointRecords
// records (of tar's default kTarRecordBytes) it reads, in members' data
// and in header records alike, decompressed when the archive is compressed.
constexpr int kCheckpointRecords = 64;
constexpr long long kTarRecordBytes = 10240;
constexpr char kCheckpointMark[] = "kivozeb-listing-checkpoint";
// The longest listing line taken: far beyond any plain member's line.
constexpr size_t kLongestListingLine = 16 * 1024;

// One tar listing of the archive ("-tf" or "-tvf"), running in a process
// group of its own (tar and the decompressor it starts), read as tar writes
// it: complete lines of its output, and the checkpoints on its standard
// error. The group is killed when the listing is given up before its end.
class Listing {
 public:
  Listing(const char* option, const std::string& path)
      : outLines_(kLongestListingLine + 1, [this](const std::string& text, bool cut) { line(text, cut, false); }),
        errLines_(kLongestListingLine + 1, [this](const std::string& text, bool cut) { line(text, cut, true); }),
        run_(Utils::resolvePath(Paths::kTar), arguments(option, path), groupOptions(),
             [this](const char* data, size_t size) { outLines_.add(data, size); },
             [this](const char* data, size_t size) { errLines_.add(data, size); }) {}
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  bool started() const { return run_.started(); }
  // True while its output has not ended.
  bool outputOpen() const { return run_.outputOpen(); }
  // Adds the descriptors still open to `polled`.
  void addDescriptors(std::vector<pollfd>& polled) const { run_.addDescriptors(polled); }
  // Reads what is ready on `fd` if it is one of the listing's; a stream's
  // last line without its end is taken when the stream ends.
  void readReady(int fd) {
    run_.readReady(fd);
    if (!run_.outputOpen()) {
      outLines_.finish();
      errLines_.finish();
    }
  }

  // Complete output lines not yet taken.
  std::deque<std::string>& lines() { return lines_; }
  // Records of the archive tar has read, as far as its checkpoints tell.
  long long recordsRead() const { return checkpoints_ * kCheckpointRecords; }
  // A line longer than any listing line was written.
  bool overlong() const { return overlong_; }
  // Waits for tar once its output ended: true when it exited with 0.
  bool succeeded() { return run_.wait() == 0; }

 private:
  static Utils::ProgramOptions groupOptions() {
    Utils::ProgramOptions options;
    options.ownProcessGroup = true;
    return options;
  }

  // Names as stored (absolute ones included, never extracted here); owners
  // as numbers, so no owner name shifts the verbose fields.
  static std::vector<std::string> arguments(const char* option, const std::string& path) {
    return {"--numeric-owner",
            "-P",
            "--checkpoint=" + std::to_string(kCheckpointRecords),
            std::string("--checkpoint-action=echo=") + kCheckpointMark,
            option,
            path};
  }

  void line(const std::string& text, bool cut, bool diagnostics) {
    if (cut) {
      overlong_ = true;
    } else if (!diagnostics) {
      lines_.push_back(text);
    } else if (text.find(kCheckpointMark) != std::string::npos) {
      ++checkpoints_;
    } else {
      KIVO_LOG_DEBUG("Listing the backup file: %s", text.c_str());
    }
  }

  std::deque<std::string> lines_;
  long long checkpoints_ = 0;
  bool overlong_ = false;
  Utils::LineSplitter outLines_;
  Utils::LineSplitter errLines_;
  Utils::ProgramRun run_;  // last: its sinks use the members above
};

bool isTopFolder(const std::string& name) { return name == "." || name == "./"; }

// The size field (the third) of a verbose listing line; -1 when it is not
// a decimal number.
long long listedSize(const std::string& line) {
  std::istringstream fields(line);
  std::string mode;
  std::string owner;
  std::string size;
  fields >> mode >> owner >> size;
  if (size.empty() || size.size() > 18 || size.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoll(size);
}

// The name without its leading "./"; "" when it is not a plain file name.
std::string plainName(const std::string& name) {
  const std::string bare = name.compare(0, 2, "./") == 0 ? name.substr(2) : name;
  if (bare.empty() || bare == "." || bare == ".." || bare.find('/') != std::string::npos) {
    return "";
  }
  return bare;
}

// Judges one member from its name (as stored) and its verbose listing
// line; `total` adds up the members' sizes.
void checkMember(const std::string& name, const std::string& detail, long long& total) {
  const char type = detail.empty() ? '\0' : detail[0];
  if (isTopFolder(name) && type == 'd') {
    return;
  }
  if (plainName(name).empty()) {
    refuse("Backup file member [" + name + "] has a name with a folder");
  }
  if (type != '-') {
    refuse("Backup file member [" + name + "] is not a plain file");
  }
  const long long size = listedSize(detail);
  if (size < 0) {
    refuse("Backup file lists member [" + name + "] without its size");
  }
  if (size > kMaxMemberBytes) {
    refuse("Backup file member [" + name + "] is too large");
  }
  total += size;
  if (total > kMaxMembersBytes) {
    refuse("Backup file members are too large");
  }
}

}  // namespace

void refuse(const std::string& text) {
  KIVO_LOG_ERR("Refused restore: %s", text.c_str());
  throw IPSParamException(text.c_str());
}

std::string memberPath(const std::string& dir, const std::string& member) { return dir + "/" + member; }

bool hasMember(const std::string& dir, const std::string& member) {
  return KLIBCFileExist(memberPath(dir, member).c_str()) == 1;
}

void checkArchiveMembers(const std::string& path) {
  // Both listings are read as tar writes them, side by side (the names as
  // stored, and the types and sizes of the verbose listing, line for line),
  // and every member is judged as soon as both lines of it are in: the
  // first bound passed ends both listings, whatever of them is still to
  // come. What a decompressor and tar would have to get through is bounded
  // first, before either runs.
  checkArchiveStream(path);
  Listing names("-tf", path);
  Listing details("-tvf", path);
  if (!names.started() || !details.started()) {
    refuse("Backup file cannot be read as an archive");
  }
  size_t members = 0;
  long long total = 0;
  while (names.outputOpen() || details.outputOpen()) {
    std::vector<pollfd> polled;
    names.addDescriptors(polled);
    details.addDescriptors(polled);
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      refuse("Backup file cannot be read as an archive");
    }
    for (const pollfd& ready : polled) {
      if (ready.revents != 0) {
        names.readReady(ready.fd);
        details.readReady(ready.fd);
      }
    }
    if (names.overlong() || details.overlong()) {
      refuse("Backup file lists a member with too long a name");
    }
    for (Listing* listing : {&names, &details}) {
      if (listing->recordsRead() * kTarRecordBytes > kMaxArchiveBytes) {
        refuse("Backup file is too large when unpacked");
      }
      if (members + listing->lines().size() > kMaxMembers) {
        refuse("Backup file holds too many members");
      }
    }
    while (!names.lines().empty() && !details.lines().empty()) {
      const std::string name = names.lines().front();
      const std::string detail = details.lines().front();
      names.lines().pop_front();
      details.lines().pop_front();
      ++members;
      checkMember(name, detail, total);
    }
  }
  if (!names.succeeded() || !details.succeeded() || members == 0) {
    refuse("Backup file cannot be read as an archive");
  }
  if (!names.lines().empty() || !details.lines().empty()) {
    refuse("Backup file lists its members inconsistently");
  }
}

void checkExtractedMembers(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(dir.c_str()), closedir);
  if (!folder) {
    refuse("Backup file cannot be extracted");
  }
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat status {};
    if (lstat(memberPath(dir, name).c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
      refuse("Backup file member [" + name + "] is not a plain file");
    }
    if (status.st_size > kMaxMemberBytes) {
      refuse("Backup file member [" + name + "] is too large");
    }
  }
}

int readArchiveVersion(const std::string& dir) {
  if (!hasMember(dir, kVersionMember)) {
    refuse("Backup file has no version");
  }
  const MemberValues values = readMemberStrictly(dir, kVersionMember, {{"VERSION", {}}});
  const auto found = values.find("VERSION");
  if (found == values.end()) {
    refuse("Backup file has no version");
  }
  if (found->second.text == "1") {
    return 1;
  }
  if (found->second.text == "2") {
    return 2;
  }
  refuse("Unsupported backup version [" + found->second.text + "]" + onLine(found->second.line));
}

namespace {

constexpr char kBlankCharacters[] = " \t";
constexpr char kSpaceCharacters[] = " \t\r\v\f";

enum class LineKind { kBlank, kComment, kHeader, kPair, kOther };

// What one line of a member is; the header's name, or the pair's key and
// value, in `first` and `second`.
LineKind lineKind(const std::string& line, std::string& first, std::string& second) {
  if (line.find_first_not_of(kBlankCharacters) == std::string::npos) {
    return LineKind::kBlank;
  }
  if (line.find('\0') != std::string::npos) {
    return LineKind::kOther;
  }
  if (line[0] == '#') {
    return LineKind::kComment;
  }
  if (line[0] == '[') {
    if (line.size() < 3 || line.back() != ']') {
      return LineKind::kOther;
    }
    first = line.substr(1, line.size() - 2);
    return first.find_first_of(kSpaceCharacters) == std::string::npos ? LineKind::kHeader : LineKind::kOther;
  }
  const size_t equals = line.find('=');
  if (equals == std::string::npos || equals == 0) {
    return LineKind::kOther;
  }
  first = line.substr(0, equals);
  if (first.find_first_of(kSpaceCharacters) != std::string::npos) {
    return LineKind::kOther;
  }
  second = line.substr(equals + 1);
  return LineKind::kPair;
}

// Reads a member line by line; `sections` tells the two layouts apart.
// Fills `values` (no sections) or `sections`.
void readStrictly(const std::string& dir, const std::string& member, const std::vector<MemberKey>& keys,
                  MemberValues* values, MemberSections* sections) {
  std::string content;
  if (!FileUtils::ReadContent(memberPath(dir, member), content)) {
    refuse("Backup file member [" + member + "] cannot be read");
  }
  std::map<std::string, const MemberKey*> known;
  for (const MemberKey& key : keys) {
    known[key.key] = &key;
  }
  std::string section;
  MemberValues* current = values;
  int number = 0;
  for (size_t at = 0; at < content.size();) {
    const size_t end = std::min(content.find('\n', at), content.size());
    const std::string line = content.substr(at, end - at);
    at = end + 1;
    ++number;
    const std::string place = onLine(number);
    const std::string in = member + (sections != nullptr && current != nullptr ? " section [" + section + "]" : "");
    std::string first;
    std::string second;
    switch (lineKind(line, first, second)) {
      case LineKind::kBlank:
      case LineKind::kComment:
        continue;
      case LineKind::kOther:
        refuse("Unreadable line in " + member + place);
      case LineKind::kHeader:
        if (sections == nullptr) {
          refuse("Section header in " + member + place);
        }
        if (sections->count(first) != 0) {
          refuse("Repeated section [" + first + "] in " + member + place);
        }
        section = first;
        (*sections)[section].line = number;
        current = &(*sections)[section].values;
        continue;
      case LineKind::kPair:
        break;
    }
    if (current == nullptr) {
      refuse("Key outside a section in " + member + place);
    }
    const auto rule = known.find(first);
    if (rule == known.end()) {
      refuse("Unknown key [" + first + "] in " + in + place);
    }
    if (current->count(first) != 0) {
      refuse("Repeated key [" + first + "] in " + in + place);
    }
    if (second.size() > kMaxMemberValueBytes) {
      refuse("Too long a value of [" + first + "] in " + in + place);
    }
    if (second.find_first_of("\r\n") != std::string::npos) {
      refuse(sections == nullptr ? "Line end in " + member + " key [" + first + "]" + place
                                 : "Line end in " + first + " of " + in + place);
    }
    if (rule->second->accepts && !rule->second->accepts(second)) {
      refuse("Invalid " + first + " [" + second + "] in " + in + place);
    }
    (*current)[first] = MemberValue{second, number};
  }
}

}  // namespace

std::string onLine(int line) { return " (line " + std::to_string(line) + ")"; }

MemberValues readMemberStrictly(const std::string& dir, const std::string& member, const std::vector<MemberKey>& keys) {
  MemberValues values;
  readStrictly(dir, member, keys, &values, nullptr);
  return values;
}

MemberSections readMemberSectionsStrictly(const std::string& dir, const std::string& member,
                                          const std::vector<MemberKey>& keys) {
  MemberSections sections;
  readStrictly(dir, member, keys, nullptr, &sections);
  return sections;
}

bool isYesNo(const std::string& value) { return value == "yes" || value == "no"; }

std::function<bool(const std::string&)> decimalBetween(long long low, long long high) {
  return [low, high](const std::string& value) {
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const long long number = std::stoll(value);
    return number >= low && number <= high;
  };
}

std::function<bool(const std::string&)> oneOf(std::vector<std::string> choices) {
  return [choices = std::move(choices)](const std::string& value) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
  };
}

bool settingsBool(const std::string& value) { return value == "yes"; }

}  // namespace KIVO::IPS::Backup
