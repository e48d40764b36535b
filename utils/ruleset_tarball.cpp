#include "utils/ruleset_tarball.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/klibc.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/program_utils.h"
#include "utils/string_utils.h"
#include "utils/utf8_text.h"

namespace KIVO::IPS::Utils {
namespace {

constexpr char kRulesSuffix[] = ".rules";
// Pieces in which extracted members are read.
constexpr size_t kReadChunk = 64 * 1024;

// One member as the two listings describe it.
struct Member {
  std::string name;
  char type = '\0';    // first character of the verbose line: '-' file, 'd' folder
  std::uint64_t size = 0;
};

// Every line tar writes for `option` on the tarball. False when it does not
// start or exits with a status other than 0.
bool listTarball(const char* option, const std::string& tarball, std::vector<std::string>& lines) {
  const std::string tar = resolvePath(Paths::kTar);
  // Owners as numbers: a name from the archive could hold blanks and shift
  // the size field of the verbose listing.
  FILE* stream = KLIBCPopen(tar.c_str(), "r", "--numeric-owner", option, tarball.c_str(), nullptr);
  return readProgramLines(stream, lines);
}

bool isRulesetMemberName(const std::string& name) {
  const std::string top = std::string(kRulesetTopFolder) + "/";
  if (name != kRulesetTopFolder && name.compare(0, top.size(), top) != 0) {
    return false;
  }
  for (const std::string& component : StringUtils::split(name, '/')) {
    if (component == "..") {
      return false;
    }
  }
  return true;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A rule file of the ruleset folder itself, as the conversion lists it.
bool isRuleFileMember(const Member& member) {
  const std::string top = std::string(kRulesetTopFolder) + "/";
  if (member.type != '-' || member.name.compare(0, top.size(), top) != 0) {
    return false;
  }
  const std::string name = member.name.substr(top.size());
  return name.find('/') == std::string::npos && name.size() > std::strlen(kRulesSuffix) &&
         endsWith(name, kRulesSuffix);
}

// The size field of a verbose listing line: the third blank-separated field
// ("-rw-r--r-- owner/group SIZE date time name").
bool sizeOfListing(const std::string& line, std::uint64_t& size) {
  size_t at = 0;
  for (int field = 0; field < 2; ++field) {
    at = line.find_first_not_of(' ', at);
    at = at == std::string::npos ? at : line.find(' ', at);
    if (at == std::string::npos) {
      return false;
    }
  }
  at = line.find_first_not_of(' ', at);
  if (at == std::string::npos || line[at] < '0' || line[at] > '9') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(line.c_str() + at, &end, 10);
  if (errno != 0 || (*end != ' ' && *end != '\0')) {
    return false;
  }
  size = value;
  return true;
}

// Names, types and sizes of the members, checked as the header describes.
bool readMembers(const std::string& tarball, std::vector<Member>& members) {
  std::vector<std::string> names;
  if (!listTarball("-tzf", tarball, names)) {
    KIVO_LOG_ERR("Failed to list tarball [%s]", tarball.c_str());
    return false;
  }
  if (names.empty()) {
    KIVO_LOG_ERR("Tarball [%s] holds no %s/ folder", tarball.c_str(), kRulesetTopFolder);
    return false;
  }
  for (const std::string& name : names) {
    if (!isRulesetMemberName(name)) {
      KIVO_LOG_ERR("Tarball [%s] holds member [%s] outside %s/", tarball.c_str(), name.c_str(), kRulesetTopFolder);
      return false;
    }
  }
  // The verbose listing begins each member's line with its type, as ls
  // shows it: "-" for a regular file, "d" for a folder; its size follows
  // the owner.
  std::vector<std::string> details;
  if (!listTarball("-tvzf", tarball, details)) {
    KIVO_LOG_ERR("Failed to list tarball [%s]", tarball.c_str());
    return false;
  }
  if (details.size() != names.size()) {
    KIVO_LOG_ERR("Tarball [%s] lists %zu names but %zu members", tarball.c_str(), names.size(), details.size());
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& line = details[i];
    Member member;
    member.name = names[i];
    member.type = line.empty() ? '\0' : line[0];
    if (member.type != '-' && member.type != 'd') {
      KIVO_LOG_ERR("Tarball [%s] holds a member that is neither file nor folder [%s]", tarball.c_str(),
                   line.c_str());
      return false;
    }
    if (!sizeOfListing(line, member.size)) {
      KIVO_LOG_ERR("Tarball [%s] lists a member without a size [%s]", tarball.c_str(), line.c_str());
      return false;
    }
    members.push_back(std::move(member));
  }
  return true;
}

bool areSizesBounded(const std::string& tarball, const std::vector<Member>& members) {
  std::uint64_t total = 0;
  for (const Member& member : members) {
    if (member.size > kMaxRulesetMemberBytes) {
      KIVO_LOG_ERR("Tarball [%s] holds member [%s] of %llu bytes, more than %llu", tarball.c_str(),
                   member.name.c_str(), static_cast<unsigned long long>(member.size),
                   static_cast<unsigned long long>(kMaxRulesetMemberBytes));
      return false;
    }
    total += member.size;
    if (total > kMaxRulesetBytes) {
      KIVO_LOG_ERR("Tarball [%s] holds more than %llu bytes", tarball.c_str(),
                   static_cast<unsigned long long>(kMaxRulesetBytes));
      return false;
    }
  }
  return true;
}

bool holdsRuleFiles(const std::string& tarball, const std::vector<Member>& members) {
  for (const Member& member : members) {
    if (isRuleFileMember(member) && !isWithdrawnRuleList(member.name.substr(member.name.rfind('/') + 1))) {
      return true;
    }
  }
  KIVO_LOG_ERR("Tarball [%s] holds no rule file", tarball.c_str());
  return false;
}

// Reads the regular members as tar extracts them to a pipe, in archive
// order and in pieces, and checks the text of every rule file. Each member
// must bring exactly the bytes its header announced.
bool areRuleFilesText(const std::string& tarball, const std::vector<Member>& members) {
  const std::string tar = resolvePath(Paths::kTar);
  FILE* stream = KLIBCPopen(tar.c_str(), "r", "-xzOf", tarball.c_str(), nullptr);
  if (stream == nullptr) {
    KIVO_LOG_ERR("Failed to read tarball [%s]", tarball.c_str());
    return false;
  }
  std::vector<char> buffer(kReadChunk);
  bool sound = true;
  for (const Member& member : members) {
    if (member.type != '-') {
      continue;
    }
    const bool ruleFile = isRuleFileMember(member);
    Utf8TextChecker checker;
    std::uint64_t left = member.size;
    while (sound && left > 0) {
      const size_t want = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
      const size_t got = std::fread(buffer.data(), 1, want, stream);
      if (got == 0) {
        KIVO_LOG_ERR("Tarball [%s] ends inside member [%s]", tarball.c_str(), member.name.c_str());
        sound = false;
        break;
      }
      left -= got;
      if (ruleFile && !checker.feed(buffer.data(), got)) {
        KIVO_LOG_ERR("Rule file [%s] of tarball [%s] is not UTF-8 text (byte %zu)", member.name.c_str(),
                     tarball.c_str(), checker.badOffset());
        sound = false;
      }
    }
    if (sound && ruleFile && !checker.complete()) {
      KIVO_LOG_ERR("Rule file [%s] of tarball [%s] is not UTF-8 text (ends inside a character)",
                   member.name.c_str(), tarball.c_str());
      sound = false;
    }
    if (!sound) {
      break;
    }
  }
  if (sound && std::fgetc(stream) != EOF) {
    KIVO_LOG_ERR("Tarball [%s] holds more than its members announce", tarball.c_str());
    sound = false;
  }
  // Closing early ends tar with a broken pipe: only a complete read counts.
  const int status = KLIBCPclose(stream);
  if (sound && status != 0) {
    KIVO_LOG_ERR("Failed to read tarball [%s]", tarball.c_str());
    sound = false;
  }
  return sound;
}

}  // namespace

bool isWithdrawnRuleList(const std::string& name) {
  return name == "deleted.rules" || name == "emerging-deleted.rules";
}

bool isRulesetTarballSound(const std::string& tarball) {
  std::vector<Member> members;
  return readMembers(tarball, members) && areSizesBounded(tarball, members) && holdsRuleFiles(tarball, members) &&
         areRuleFilesText(tarball, members);
}

}  // namespace KIVO::IPS::Utils
