#include "ruleset/rule_convertor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pcrecpp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "platform/klibc.h"
#include "ruleset/ruleset_config.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/program_utils.h"
#include "utils/string_utils.h"

namespace KIVO::IPS {
namespace {

constexpr char kOthers[] = "others";
constexpr const char* kFileSuffixes[] = {"", "_modified", "_filter", "_addition"};
// Characters of "config classification: " that precede a classification.
constexpr size_t kClassificationPrefixLength = 23;

std::string signatureDir() { return Utils::resolvePath(Paths::kSignatureDir); }

std::string signatureFilePath(const std::string& name) { return signatureDir() + "/" + name; }

const pcrecpp::RE& actionWordRe() {
  static const pcrecpp::RE re("(alert|drop|pass|reject|disabled|unchange)");
  return re;
}

// Replaces the first action word of the line; a line without one is
// logged and stays as it is.
void replaceActionWord(std::string& line, const char* word) {
  if (!actionWordRe().Replace(word, &line)) {
    KIVO_LOG_ERR("Failed to custom action with replace [%s].", line.c_str());
  }
}

// A sid as the custom action table keys it: decimal digits that fit an int.
bool toSid(const std::string& text, int& sid) {
  if (text.empty() || text.size() > 10) {
    return false;
  }
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) {
    return false;
  }
  sid = static_cast<int>(value);
  return true;
}

// Runs a system program; true when it exited with 0.
bool run(const char* program, const std::vector<std::string>& args) {
  return Utils::runSystemProgram(program, args) == 0;
}

}  // namespace

// Append descriptors of the classtype files, kept open across rules so that
// a conversion opens each file once instead of once per rule. Each line goes
// out in one write() without user-space buffering, so a failure is seen at
// the rule that caused it and a partly written line is cut off again.
class RuleConvertor::ClasstypeFiles {
 public:
  enum Result { kWritten, kOpenFailed, kWriteFailed };

  ClasstypeFiles() = default;
  ~ClasstypeFiles() { closeAll(); }

  // Closes every file; false when one could not be closed.
  bool finish() { return closeAll(); }
  ClasstypeFiles(const ClasstypeFiles&) = delete;
  ClasstypeFiles& operator=(const ClasstypeFiles&) = delete;

  // Appends `text` to the file at `path`. On failure `error` holds the
  // errno and the file is as it was before the call.
  Result append(const std::string& path, const std::string& text, int& error) {
    auto found = files.find(path);
    if (found == files.end()) {
      OpenFile file;
      if (!open(path, file, error)) {
        return kOpenFailed;
      }
      found = files.emplace(path, file).first;
    }
    return write(found->second, path, text, error) ? kWritten : kWriteFailed;
  }

 private:
  struct OpenFile {
    int fd = -1;
    off_t size = 0;  // length of the complete lines in the file
  };

  // Rulesets have a few dozen classtypes; a ruleset with unusually many
  // must not run out of descriptors.
  static constexpr size_t kMaxOpenFiles = 64;

  bool open(const std::string& path, OpenFile& file, int& error) {
    if (files.size() >= kMaxOpenFiles && !closeAll()) {
      error = EIO;
      return false;
    }
    // A classtype file is a plain file of the signature folder: a link
    // planted there must not redirect the write (O_NOFOLLOW), nor a FIFO
    // block it (O_NONBLOCK; no effect on plain files).
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
      error = errno;
      return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
      error = errno;
      ::close(fd);
      return false;
    }
    if (!S_ISREG(info.st_mode)) {
      error = EINVAL;
      ::close(fd);
      return false;
    }
    file.fd = fd;
    file.size = info.st_size;
    return true;
  }

  static bool write(OpenFile& file, const std::string& path, const std::string& text, int& error) {
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        break;
      }
      written += static_cast<size_t>(n);
    }
    if (written == text.size()) {
      file.size += static_cast<off_t>(written);
      return true;
    }
    if (written > 0 && ftruncate(file.fd, file.size) != 0) {
      KIVO_LOG_ERR("Failed to cut partial line from [%s], error: [%s]", path.c_str(), strerror(errno));
    }
    return false;
  }

  // False when a file could not be closed (its last writes may be lost).
  bool closeAll() {
    bool closed = true;
    for (const auto& entry : files) {
      if (::close(entry.second.fd) != 0) {
        KIVO_LOG_ERR("Failed to close [%s], error: [%s]", entry.first.c_str(), strerror(errno));
        closed = false;
      }
    }
    files.clear();
    return closed;
  }

  std::map<std::string, OpenFile> files;
};

RuleConvertor::RuleConvertor() = default;

RuleConvertor::~RuleConvertor() = default;

bool RuleConvertor::removeAllSignatureFile() {
  if (!run(Paths::kRm, {"-rf", signatureDir()})) {
    KIVO_LOG_ERR("Failed to remove signature files");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

bool RuleConvertor::createSignatureDir() {
  if (!run(Paths::kMkdir, {"-p", signatureDir()})) {
    KIVO_LOG_ERR("Failed to create signature dir");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

bool RuleConvertor::readClassificationFileAndGetInfo(std::vector<ClassificationInfo>& list) {
  insertClasstypeOthersFileToList(list);
  const std::string path = Utils::resolvePath(Paths::kClassificationConfig);
  std::ifstream in(path);
  if (!in.is_open()) {
    KIVO_LOG_ERR("Failed to open %s", path.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  size_t lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    // A list written on Windows ends its lines in CR LF: the CR is part of
    // the line end, as the engine reads it.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line.find('#') != std::string::npos) {
      continue;
    }
    // A line that cannot be read fails the whole list: skipping it would
    // make its classtype vanish from the listings, settings and rule files.
    if (line.size() <= kClassificationPrefixLength) {
      KIVO_LOG_ERR("Bad classification [%s] on line %zu of %s: too short", line.c_str(), lineNumber, path.c_str());
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
    if (!parseClasstypeInfoAndInsertToList(line.substr(kClassificationPrefixLength), list)) {
      KIVO_LOG_ERR("Bad classification on line %zu of %s", lineNumber, path.c_str());
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
  }
  if (in.bad()) {
    KIVO_LOG_ERR("Failed to read %s", path.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

bool RuleConvertor::touchSignatureFile(const std::vector<ClassificationInfo>& list) {
  for (const ClassificationInfo& entry : list) {
    if (!isValidClasstypeName(entry.name)) {
      KIVO_LOG_WARN("Skip classtype [%s]: not usable as a file name", entry.name.c_str());
      continue;
    }
    // One run per classtype for its four files: starting a program costs far
    // more than touching a file, and the files are the same.
    std::vector<std::string> paths;
    std::string named;
    for (const char* suffix : kFileSuffixes) {
      paths.push_back(signatureFilePath(entry.name + suffix));
      named += (named.empty() ? "" : " ") + paths.back();
    }
    if (!run(Paths::kTouch, paths)) {
      KIVO_LOG_ERR("Failed to touch %s", named.c_str());
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
  }
  return true;
}

bool RuleConvertor::convertRulesetToSignature() {
  std::set<std::string> names;
  RulesetConfig lister;
  if (!lister.listRulesetNames(names)) {
    KIVO_LOG_ERR("Failed to list ruleset files");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  // Every operation runs in the caller's thread: files are parsed and
  // written one after the other, in ascending name order.
  ClasstypeFiles files;
  for (const std::string& name : names) {
    std::list<_rule_info> rules;
    if (!lister.listRules(name, names, rules)) {
      KIVO_LOG_ERR("Failed to listRules");
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
    for (const _rule_info& rule : rules) {
      if (!writeRule(rule, files)) {
        // A rule file without all its rules must not pass for the ruleset.
        KIVO_LOG_ERR("Failed to write rules of [%s]", name.c_str());
        setError(Utils::WEBAPI_ERR_IPS_GENERAL);
        return false;
      }
    }
  }
  if (!files.finish()) {
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

void RuleConvertor::insertClasstypeOthersFileToList(std::vector<ClassificationInfo>& list) const {
  list.push_back(ClassificationInfo{kOthers, "Others", 3});
}

bool RuleConvertor::parseClasstypeInfoAndInsertToList(std::string text,
                                                      std::vector<ClassificationInfo>& list) const {
  const std::vector<std::string> fields = Utils::StringUtils::split(text, ',');
  if (fields.size() < 3) {
    KIVO_LOG_ERR("Bad classification [%s]: name, description and priority expected", text.c_str());
    return false;
  }
  int priority = 0;
  try {
    priority = std::stoi(fields[2]);
  } catch (const std::exception&) {
    KIVO_LOG_ERR("Bad classification [%s]: priority is not a number", text.c_str());
    return false;
  }
  if (!isValidClasstypeName(fields[0])) {
    KIVO_LOG_WARN("Skip classification [%s]: classtype not usable as a file name", text.c_str());
    return true;
  }
  list.push_back(ClassificationInfo{fields[0], fields[1], priority == 4 ? 3 : priority});
  return true;
}

void RuleConvertor::writeRuleToSignatureFile(const _rule_info& rule) const {
  ClasstypeFiles files;
  writeRule(rule, files);
}

bool RuleConvertor::composeLine(const _rule_info& rule, std::string& line) const {
  int sid = 0;
  if (!toSid(rule.sid, sid)) {
    KIVO_LOG_WARN("Skip signature [%s]: sid is not a number that fits an int", rule.sid.c_str());
    return false;
  }
  line = rule.raw_rule;
  bool commented = false;
  switch (customActions.GetSidCustomAction(sid)) {
    case Signature::CUSTOM_ACTION_PURGE:
      return false;
    case Signature::CUSTOM_ACTION_IGNORE:
      commented = true;
      break;
    case Signature::CUSTOM_ACTION_ALERT:
      replaceActionWord(line, "alert");
      break;
    case Signature::CUSTOM_ACTION_DROP:
      replaceActionWord(line, "drop");
      break;
    default:
      commented = rule.state == RULE_STATE_COMMENTED || rule.action == RULES_ACTION_DISABLED;
      break;
  }
  if (commented) {
    line.insert(0, "#");
  }
  return true;
}

bool RuleConvertor::writeRule(const _rule_info& rule, ClasstypeFiles& files) const {
  std::string line;
  if (!composeLine(rule, line)) {
    return true;
  }
  std::string classtype = rule.classtype;
  if (!isValidClasstypeName(classtype)) {
    KIVO_LOG_WARN("Classtype [%s] of signature [%s] is not usable as a file name, filed under %s",
                  classtype.c_str(), rule.sid.c_str(), kOthers);
    classtype = kOthers;
  }
  const std::string path = signatureFilePath(classtype);
  line += '\n';
  int error = 0;
  switch (files.append(path, line, error)) {
    case ClasstypeFiles::kOpenFailed:
      KIVO_LOG_ERR("Failed to open path [%s] to write signature [%s], error: [%s]", path.c_str(),
                   rule.sid.c_str(), strerror(error));
      return false;
    case ClasstypeFiles::kWriteFailed:
      KIVO_LOG_ERR("Failed to write signature [%s] into [%s], error: [%s]", rule.sid.c_str(), path.c_str(),
                   strerror(error));
      return false;
    case ClasstypeFiles::kWritten:
      return true;
  }
  return false;
}

}  // namespace KIVO::IPS
