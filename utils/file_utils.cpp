/*
 * Reads and writes key=value and section files, copies and deletes paths, and creates fresh files
 * and lock files under ownership checks. Writers build their whole text first and hand it to
 * AtomicFile, which fills a temporary file beside the target, syncs it and renames it over the
 * target, so a reader meets the old content or the new, not a part. Readers take lines from
 * forEachLine and log and skip those they cannot match. The text readers, the text writers and
 * CopyFile log inner exceptions and throw a general one in their place.
 */
#include "utils/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <pcrecpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "utils/ips_exception.h"
#include "utils/json_utils.h"
#include "utils/log.h"

namespace KIVO::IPS::Utils {
namespace {

// The key is the text before the first "=": a value may then hold "=" and
// still read back as written. Files whose keys never held "=" (all the
// system ever wrote) read as before.
const pcrecpp::RE& keyValuePattern() {
  // The first group stops at the first "=" and the second takes the rest, blanks included: "a=b=c"
  // gives "a" and "b=c", and "a=" gives an empty value. A key with a blank does not match. The
  // static is compiled once, on first use.
  static const pcrecpp::RE pattern("^([^\\s=]+)=([\\S|\\s]*)$");
  return pattern;
}

const pcrecpp::RE& sectionPattern() {
  static const pcrecpp::RE pattern("^\\[(\\S+)\\]$");
  return pattern;
}

constexpr char kBlanks[] = " \t\n\v\f\r";
constexpr char kLineEnds[] = "\n\r";

bool holdsAny(const std::string& text, const char* characters) {
  return text.find_first_of(characters) != std::string::npos;
}

// A key that would not read back as itself, or whose line could read as a
// section header, is refused.
void checkKey(const std::string& key) {
  // For example, key "[a" with value "b]" would make the line "[a=b]", which the reader takes as a
  // section named "a=b".
  if (key.empty() || key[0] == '[' || holdsAny(key, kBlanks) || key.find('=') != std::string::npos) {
    throw IPSParamException(("Refused key [" + key + "]").c_str());
  }
}

void checkValue(const std::string& key, const std::string& value) {
  // Lines are split at "\n" on reading, so the value "1\nx=2" would come back as two keys. Spaces
  // and tabs are allowed, since the value pattern accepts them.
  if (holdsAny(value, kLineEnds)) {
    throw IPSParamException(("Value of key [" + key + "] holds a line end").c_str());
  }
}

std::string keyValueLine(const std::string& key, const std::string& value) {
  checkKey(key);
  checkValue(key, value);
  return key + "=" + value + "\n";
}

std::string sectionLine(const std::string& name) {
  // The section pattern needs at least one character and no blanks between the brackets, so other
  // names could not be read back.
  if (name.empty() || holdsAny(name, kBlanks)) {
    throw IPSParamException(("Refused section name [" + name + "]").c_str());
  }
  return "[" + name + "]\n";
}

// The content of a section file; `header` gives each element's section name
// from its position and the element.
template <typename Header>
std::string sectionContent(const Json::Value& list, const std::set<std::string>& keys, Header header) {
  // Null is accepted as an empty list: the loop below does not run and the file comes out empty.
  if (!list.isNull() && !list.isArray() && !list.isObject()) {
    throw IPSParamException("Sections must come from an array or an object");
  }
  std::string content;
  unsigned position = 0;
  for (const Json::Value& element : list) {
    KIVO_LOG_ERR("section value: %s", toString(element).c_str());
    content += sectionLine(header(position++, element));
    for (const std::string& key : keys) {
      // A key the element lacks reads as null, whose text is empty, so it is written as "key=" and
      // not left out. An element that is no object makes JsonCpp throw, which fails the whole
      // write.
      content += keyValueLine(key, element[key].asString());
    }
  }
  return content;
}

// The content is built first, so a refused entry fails before any file is
// made; every failure reaches the caller as one exception.
template <typename Build>
void writeKeysFile(const std::string& path, Build build) {
  try {
    const std::string content = build();
    // If append or commit throws, the destructor removes the temporary file and the old target
    // stays in place.
    AtomicFile file(path);
    file.append(content);
    file.commit();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to write keys as line");
  }
}

// Calls onLine for every non-empty line ("\n" removed). Throws
// IPSFileException when the file cannot be opened or read.
template <typename OnLine>
void forEachLine(const std::string& path, OnLine onLine) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    KIVO_LOG_ERR("Failed to open [%s]", path.c_str());
    throw IPSFileException("Failed to open source File");
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      // A "\r" before the line end is still part of the line: "a=1\r" yields the value "1\r", and
      // "[a]\r" is not seen as a section.
      onLine(line);
    }
  }
  // The loop also ends at a normal end of file, which sets other state bits; only the bad bit
  // tells a read error apart.
  if (in.bad()) {
    KIVO_LOG_ERR("Failed to read [%s]", path.c_str());
    throw IPSFileException("Failed to read source File");
  }
}

bool matchKeyValue(const std::string& line, std::string& key, std::string& value) {
  return keyValuePattern().FullMatch(line, &key, &value);
}

}  // namespace

// ---- FileDescriptor ---------------------------------------------------------

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    const int saved = errno;  // a failure reported by errno outlives the owner
    ::close(fd_);
    errno = saved;
  }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    // Releasing the source leaves it at -1, so just one of the two objects closes the descriptor.
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool FileDescriptor::close() {
  // Ownership is given up before the system call, so the destructor does not close the same number
  // again even if this close fails. With nothing open, the result is true.
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

// ---- AtomicFile ---------------------------------------------------------------

AtomicFile::AtomicFile(const std::string& targetPath) : target(targetPath), tempPath(targetPath + ".XXXXXX") {
  // mkstemp writes the chosen name over the X characters, so tempPath holds the real name
  // afterwards. Being in the target's folder, the file can later be renamed within one file
  // system.
  fd = mkstemp(tempPath.data());
  if (fd < 0) {
    KIVO_LOG_ERR("mkstemp() failed, errno=[%d/%m]", errno);
    throw IPSSystemException("mkstemp failed");
  }
  // A rename must not change who may read the settings. Only a file this
  // user made lends its mode: one another user put at the name (in a
  // folder others can write) would otherwise choose who may write the new
  // file before its rename.
  struct stat info;
  const bool own = ::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
  // The mask strips the file type and keeps the permission bits: a mode of 0100640 becomes 0640. A
  // missing or foreign target gives 0644.
  const mode_t mode = own ? (info.st_mode & 07777) : 0644;
  // A failure is only logged here, because the file then keeps the narrower 0600 of mkstemp; the
  // constructor with an explicit mode throws instead.
  if (fchmod(fd, mode) != 0) {
    KIVO_LOG_WARN("fchmod [%s] failed, errno=[%d/%m]", tempPath.c_str(), errno);
  }
}

AtomicFile::AtomicFile(const std::string& targetPath, unsigned mode) : AtomicFile(targetPath) {
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    KIVO_LOG_ERR("fchmod [%s] failed, errno=[%d/%m]", tempPath.c_str(), errno);
    // The delegated constructor has finished, so the destructor runs and
    // removes the temporary file.
    throw IPSSystemException("fchmod failed");
  }
}

AtomicFile::~AtomicFile() {
  if (fd >= 0) {
    ::close(fd);
  }
  // Covers each path that did not reach the end of commit, including exceptions thrown by append
  // or close.
  if (!committed) {
    unlink(tempPath.c_str());
  }
}

void AtomicFile::append(const std::string& text) {
  // close() sets the descriptor to -1, so text appended after it is refused.
  if (fd < 0) {
    throw IPSFileException("Failed to write tmp file");
  }
  // write may take fewer bytes than asked: if it accepts 4 of 10, the next round starts at offset
  // 4 with 6 left.
  for (size_t done = 0; done < text.size();) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // Zero is treated as a failure too, because repeating a write that makes no progress could
    // loop for ever.
    if (written <= 0) {
      KIVO_LOG_ERR("Failed to write [%s], errno=[%d/%m]", tempPath.c_str(), errno);
      throw IPSFileException("Failed to write tmp file");
    }
    done += static_cast<size_t>(written);
  }
}

void AtomicFile::close() {
  if (fd < 0) {
    return;
  }
  // Syncing before the rename keeps the new name from pointing at data that has not reached the
  // disk.
  const bool synced = fsync(fd) == 0;
  // Closing may overwrite errno, so the sync error is kept for the log line.
  const int syncErrno = errno;
  const bool closed = ::close(fd) == 0;
  // Set before any throw, so that the destructor does not close the descriptor a second time.
  fd = -1;
  if (!synced || !closed) {
    KIVO_LOG_ERR("Failed to write [%s], errno=[%d]", tempPath.c_str(), synced ? errno : syncErrno);
    throw IPSFileException("Failed to write tmp file");
  }
}

void AtomicFile::commit() {
  close();
  if (rename(tempPath.c_str(), target.c_str()) != 0) {
    KIVO_LOG_ERR("Failed to rename [%s] to [%s], errno=[%d/%m]", tempPath.c_str(), target.c_str(), errno);
    throw IPSFileException("Failed to rename as outFile");
  }
  // Set only after the rename has succeeded; after a failed one the destructor still deletes the
  // temporary file.
  committed = true;
}

// ---- Writers ------------------------------------------------------------------

void FileUtils::WriteValues(const std::map<std::string, std::string>& values, const std::string& path) {
  writeKeysFile(path, [&values] {
    std::string content;
    for (const auto& [key, value] : values) {
      content += keyValueLine(key, value);
    }
    return content;
  });
}

void FileUtils::WriteKeysAsSection(const Json::Value& list, const std::set<std::string>& keys,
                                   const std::string& path) {
  writeKeysFile(path, [&] {
    return sectionContent(list, keys,
                          [](unsigned position, const Json::Value&) { return std::to_string(position); });
  });
}

void FileUtils::WriteKeysAsSection(const Json::Value& list, const std::string& sectionKey,
                                   const std::set<std::string>& keys, const std::string& path) {
  writeKeysFile(path, [&] {
    return sectionContent(list, keys, [&sectionKey](unsigned, const Json::Value& element) {
      // An element without this member gives an empty name, which sectionLine refuses, so one such
      // element fails the whole write before a file is made.
      return element[sectionKey].asString();
    });
  });
}

// ---- Readers ------------------------------------------------------------------

std::map<std::string, std::string> FileUtils::ReadValues(const std::string& path) {
  try {
    std::map<std::string, std::string> values;
    forEachLine(path, [&values](const std::string& line) {
      std::string key;
      std::string value;
      if (!matchKeyValue(line, key, value)) {
        KIVO_LOG_ERR("Get unknown line [%s]", line.c_str());
        return;
      }
      // When a key occurs twice, the last line wins.
      values[key] = value;
    });
    return values;
  } catch (const IPSFileException& e) {
    // Callers can tell a file that could not be opened or read from other trouble by the exception
    // type; ReadSectionAsMaps makes no such distinction.
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSFileException("Failed to read line as keys");
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Internal Error");
  }
}

std::map<std::string, std::map<std::string, std::string>> FileUtils::ReadSectionAsMaps(const std::string& path) {
  try {
    std::map<std::string, std::map<std::string, std::string>> sections;
    std::string current;
    forEachLine(path, [&sections, &current](const std::string& line) {
      std::string name;
      // Headers are tested first because a line such as "[a=b]" also fits the key pattern.
      if (sectionPattern().FullMatch(line, &name)) {
        current = name;
        // Creates an entry even for a section without keys, and empties an earlier section of the
        // same name, so the last one counts.
        sections[current].clear();
        return;
      }
      std::string key;
      std::string value;
      if (!matchKeyValue(line, key, value)) {
        KIVO_LOG_ERR("Get unknown line [%s]", line.c_str());
        return;
      }
      // Pairs ahead of the first header are stored under the empty section name.
      sections[current][key] = value;
    });
    return sections;
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("exception: %s", e.what());
    throw IPSSystemException("Failed to read line as keys");
  }
}

bool FileUtils::ReadContent(const std::string& path, std::string& content) {
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return false;
  }
  // Reading into a local string leaves the caller's content unchanged when the read fails halfway.
  std::string text;
  if (!ReadAll(fd.get(), text)) {
    return false;
  }
  content.swap(text);
  return true;
}

bool FileUtils::ReadAll(int fd, std::string& content) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got == 0) {
      return true;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // Appends, so text already in content is kept, and a later read error leaves the part read so
    // far.
    content.append(buffer, static_cast<size_t>(got));
  }
}

bool FileUtils::WriteAll(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

// ---- Files of the system's own -------------------------------------------------

bool FileUtils::IsOwnFile(const std::string& path) {
  struct stat info;
  // lstat looks at a link itself, so a link counts as no regular file whatever it points to. A
  // missing path gives false without a warning.
  if (::lstat(path.c_str(), &info) != 0) {
    return false;
  }
  if (S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
    return true;
  }
  KIVO_LOG_WARN("Ignored [%s]: %s of uid %u, not a file of this system", path.c_str(),
                S_ISREG(info.st_mode) ? "a file" : "no regular file", static_cast<unsigned>(info.st_uid));
  return false;
}

namespace {

// Never returns, and PrepareLockFile relies on that: its later steps assume that the earlier
// checks passed.
[[noreturn]] void refuseLockFile(const std::string& path, const std::string& why) {
  KIVO_LOG_ERR("Refused lock file [%s]: %s", path.c_str(), why.c_str());
  throw IPSSystemException(("Lock file is not the system's own: " + path + ": " + why).c_str());
}

std::string errnoText(const char* step) { return std::string(step) + " failed: " + std::strerror(errno); }

// Makes the folders above `path` that are missing (0755).
void makeFoldersAbove(const std::string& path) {
  // The search starts after a leading slash and leaves out the last part: "/a/b/c" makes "/a" and
  // "/a/b". A folder that already exists is accepted.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      refuseLockFile(path, errnoText(("mkdir " + folder).c_str()));
    }
  }
}

}  // namespace

void FileUtils::PrepareLockFile(const std::string& path, bool makeFolders) {
  const uid_t self = geteuid();
  if (makeFolders) {
    makeFoldersAbove(path);
  }
  const std::string::size_type slash = path.rfind('/');
  // "lock" gives ".", "/lock" gives "/", and "/run/x/lock" gives "/run/x".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0) {
    refuseLockFile(path, errnoText("lstat of its folder"));
  }
  // A symbolic link in place of the folder fails the directory test, because lstat does not follow
  // it. Root is accepted as owner besides the current user.
  if (!S_ISDIR(info.st_mode) || (info.st_uid != self && info.st_uid != 0)) {
    refuseLockFile(path, "its folder is no folder of this system (owner uid " + std::to_string(info.st_uid) + ")");
  }
  // The sticky bit stops other users from removing or renaming files they do not own, so mode 1777
  // passes while 0777 is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    refuseLockFile(path, "its folder may be changed by other users");
  }
  // Made here when missing; one made meanwhile by another holder is checked
  // as any file found.
  const FileDescriptor made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made.valid() && errno != EEXIST) {
    refuseLockFile(path, errnoText("create"));
  }
  // Looks at the name again whether the file was made above or found, so both go through the same
  // checks.
  if (::lstat(path.c_str(), &info) != 0) {
    refuseLockFile(path, errnoText("lstat"));
  }
  if (S_ISDIR(info.st_mode)) {
    refuseLockFile(path, std::strerror(EISDIR));
  }
  if (!S_ISREG(info.st_mode)) {
    refuseLockFile(path, "no regular file (owner uid " + std::to_string(info.st_uid) + ")");
  }
  if (info.st_uid != self) {
    refuseLockFile(path, "owned by uid " + std::to_string(info.st_uid) + ", not by this system");
  }
  // A file found as 0644 is narrowed to 0600; one made here already has that mode unless the umask
  // removed bits.
  if ((info.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0) {
    refuseLockFile(path, errnoText("chmod"));
  }
}

// ---- Fresh files --------------------------------------------------------------

FileDescriptor FileUtils::CreateFresh(const std::string& name, unsigned mode, FreshFileFailure* failure, int dir) {
  FreshFileFailure step = FreshFileFailure::kNone;
  FileDescriptor fd;
  // Unlinking the name (never what a link there points to) and then
  // refusing anything that reappears there (O_EXCL|O_NOFOLLOW) means the
  // bytes written can only reach a file made here.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    step = FreshFileFailure::kRemove;
  } else {
    // A relative name is resolved against dir. The umask still applies to mode, so the file may
    // get fewer permissions than asked for.
    fd = FileDescriptor(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 static_cast<mode_t>(mode)));
    if (!fd.valid()) {
      step = FreshFileFailure::kCreate;
    }
  }
  if (failure != nullptr) {
    // Keeps the errno of the failed step for the caller, who learns of failure from an invalid
    // descriptor and not from an exception.
    const int saved = errno;
    *failure = step;
    errno = saved;
  }
  return fd;
}

// ---- Copy and delete ----------------------------------------------------------

void FileUtils::CopyFile(const std::string& source, const std::string& target) {
  try {
    std::ifstream in(source, std::ios::binary);
    AtomicFile out(target);
    // The temporary file already exists at this point; the throw lets the destructor of out remove
    // it.
    if (!in.is_open()) {
      KIVO_LOG_ERR("Failed to open [%s]", source.c_str());
      throw IPSFileException("Failed to open source File");
    }
    // The state is tested before each read, so the read that meets the end
    // of the source still writes a line end.
    std::string content;
    std::string line;
    // A source "a\nb" is copied as "a\nb\n", and one that already ends in a line end gains
    // another.
    while (in.good()) {
      std::getline(in, line);
      content += line;
      content += '\n';
    }
    if (in.bad()) {
      KIVO_LOG_ERR("Failed to read [%s]", source.c_str());
      throw IPSFileException("Failed to read source File");
    }
    out.append(content);
    out.commit();
  } catch (const std::exception&) {
    KIVO_LOG_ERR("Failed to copy file from %s to %s", source.c_str(), target.c_str());
    throw IPSSystemException("Failed to copy file");
  }
}

bool FileUtils::RemoveAll(const char* path) {
  if (path == nullptr) {
    KIVO_LOG_ERR("Path can not be null");
    return false;
  }
  // lstat: a link to a directory is removed as a link, never followed.
  struct stat info;
  // A path that does not exist counts as removed.
  if (lstat(path, &info) != 0) {
    return true;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (unlink(path) != 0) {
      KIVO_LOG_WARN("unlink %s failed.", path);
    }
    return true;
  }

  DIR* dir = opendir(path);
  if (dir == nullptr) {
    KIVO_LOG_ERR("opendir %s failed.", path);
    return false;
  }
  bool ok = true;
  while (ok) {
    const struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      break;
    }
    // Following these two entries would recurse into the same folder without end or climb into its
    // parent.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    const std::string child = std::string(path) + "/" + entry->d_name;
    struct stat childInfo;
    if (lstat(child.c_str(), &childInfo) != 0) {
      KIVO_LOG_ERR("stat %s failed.", child.c_str());
      ok = false;
    } else if (S_ISDIR(childInfo.st_mode)) {
      // Goes depth first, since rmdir accepts only an empty directory. Each level keeps its
      // directory open meanwhile, and the first failure ends the loops of all levels above,
      // leaving the remaining entries in place.
      ok = RemoveAll(child.c_str());
    } else if (unlink(child.c_str()) != 0) {
      KIVO_LOG_ERR("unlink %s failed.", child.c_str());
      ok = false;
    }
  }
  // Runs after success and failure alike, so no return below leaks the directory handle.
  closedir(dir);
  if (!ok) {
    return false;
  }
  if (rmdir(path) != 0) {
    KIVO_LOG_ERR("Remove %s failed.", path);
    return false;
  }
  return true;
}

}  // namespace KIVO::IPS::Utils
