#include "backup_restore/backup_archive.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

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

// Every line tar writes for the listing options on the archive; false when
// it does not start or does not exit with 0 (truncated, garbage).
bool listArchive(const char* option, const std::string& path, std::vector<std::string>& lines) {
  const std::string tar = Utils::resolvePath(Paths::kTar);
  // Names as stored (absolute ones included, never extracted here); owners
  // as numbers, so no owner name shifts the verbose fields.
  FILE* stream = KLIBCPopen(tar.c_str(), "r", "--numeric-owner", "-P", option, path.c_str(), nullptr);
  return Utils::readProgramLines(stream, lines);
}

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
  std::vector<std::string> names;
  std::vector<std::string> details;
  if (!listArchive("-tf", path, names) || !listArchive("-tvf", path, details) || names.empty()) {
    refuse("Backup file cannot be read as an archive");
  }
  if (names.size() != details.size()) {
    refuse("Backup file lists its members inconsistently");
  }
  if (names.size() > kMaxMembers) {
    refuse("Backup file holds too many members");
  }
  long long total = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const char type = details[i].empty() ? '\0' : details[i][0];
    if (isTopFolder(name) && type == 'd') {
      continue;
    }
    if (plainName(name).empty()) {
      refuse("Backup file member [" + name + "] has a name with a folder");
    }
    if (type != '-') {
      refuse("Backup file member [" + name + "] is not a plain file");
    }
    const long long size = listedSize(details[i]);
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
  const std::map<std::string, std::string> values = readMemberValues(dir, kVersionMember);
  const auto found = values.find("VERSION");
  if (found == values.end()) {
    refuse("Backup file has no version");
  }
  if (found->second == "1") {
    return 1;
  }
  if (found->second == "2") {
    return 2;
  }
  refuse("Unsupported backup version [" + found->second + "]");
}

std::map<std::string, std::string> readMemberValues(const std::string& dir, const std::string& member) {
  try {
    return FileUtils::ReadValues(memberPath(dir, member));
  } catch (const std::exception& e) {
    refuse("Backup file member [" + member + "] cannot be read: " + e.what());
  }
}

std::map<std::string, std::map<std::string, std::string>> readMemberSections(const std::string& dir,
                                                                             const std::string& member) {
  try {
    return FileUtils::ReadSectionAsMaps(memberPath(dir, member));
  } catch (const std::exception& e) {
    refuse("Backup file member [" + member + "] cannot be read: " + e.what());
  }
}

void requireOneLine(const std::string& value, const std::string& what) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    refuse("Line end in " + what);
  }
}

bool settingsBool(const std::string& value) { return value.compare(0, 3, "yes") == 0; }

}  // namespace KIVO::IPS::Backup
