// Stand-in for the maker's system library. See platform/klibc.h for the
// behaviours this stand-in decides.

#include "platform/klibc.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/recorder.h"
#include "platform/upstart.h"

// Handed to posix_spawn so that started programs inherit this process's environment.
extern char** environ;

// An ordered map: keys are listed, and section bodies written, in sorted key order, whatever order
// they were set in.
struct KLIBSZHASH {
  std::map<std::string, std::string> entries;
};

namespace {

using Strings = std::vector<std::string>;

// ---- Last error --------------------------------------------------------------

thread_local int gLastError = KLIBC_ERR_NONE;
// Thread-local like the error code, so a caller must ask on the thread whose call failed. Nothing
// here resets the three values on success; they describe the latest failure, not the latest call.
thread_local const char* gLastFile = "";
thread_local int gLastLine = 0;

// Stores the error and hands back `result`, so a function can fail in one return statement. The
// default -1 is the usual failure answer; the lock calls pass 0, because 0 is theirs.
int fail(int code, int line, int result = -1) {
  gLastError = code;
  gLastFile = __FILE__;
  gLastLine = line;
  return result;
}
// A macro, because __LINE__ has to expand at the failing statement and not inside fail().
#define KLIBC_FAIL(code) fail((code), __LINE__)

// A test may force any call to fail.
bool forcedFailure(const char* function) {
  if (!kivo::platform::detail::shouldFail(function)) {
    return false;
  }
  fail(KLIBC_ERR_FORCED, 0);
  return true;
}

// The list must come from KLIBCSzListAlloc, which puts a Strings behind the untyped impl pointer.
Strings& listItems(PKLIBSZLIST list) { return *static_cast<Strings*>(list->impl); }

// Replaces the whole content and keeps nItem equal to the vector's size, which KLIBCSzListGet
// relies on for its bounds check. Pointers that KLIBCSzListGet gave out earlier are no longer
// valid afterwards.
void setListItems(PKLIBSZLIST list, Strings items) {
  listItems(list) = std::move(items);
  list->nItem = static_cast<int>(listItems(list).size());
}

// Cuts a value that does not fit and still returns 1: with size 4, "hello" arrives as "hel" and
// the null. A size of 1 gives an empty text.
int copyOut(const std::string& value, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  const size_t length = std::min(value.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, value.data(), length);
  buffer[length] = '\0';
  return 1;
}

// ---- Text files -------------------------------------------------------------

bool readLines(const char* path, Strings& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    return false;
  }
  // getline removes the '\n' but keeps a '\r', and it also delivers a last line that has no line
  // end.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  // Running into the end of the file sets eof and fail but not bad, so only a real read error
  // gives false.
  return !in.bad();
}

// Writes the lines to a temporary file beside the target and renames it
// over the target, so a reader never sees a half-written file.
bool writeLinesAtomically(const char* path, const Strings& lines) {
  // The temporary file has to be in the target's folder, because rename does not work across file
  // systems.
  std::string temp = std::string(path) + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    return false;
  }
  struct stat previous;
  // mkstemp makes a file that only its owner can use, so the target's permission bits are carried
  // over, or 0644 is set for a new target.
  fchmod(fd, stat(path, &previous) == 0 ? (previous.st_mode & 07777) : 0644);
  std::string content;
  for (const std::string& line : lines) {
    content += line;
    content += '\n';
  }
  bool ok = true;
  for (size_t done = 0; ok && done < content.size();) {
    // write may take fewer bytes than offered; the loop then goes on from `done`. A result of 0 or
    // less ends it as a failure.
    const ssize_t written = write(fd, content.data() + done, content.size() - done);
    ok = written > 0;
    done += ok ? static_cast<size_t>(written) : 0;
  }
  // `ok` stands on the right here and in the next statement, so fsync and close run even after a
  // failed write and the descriptor is released. Syncing before the rename keeps a crash from
  // leaving the target's name on data that never reached the disk.
  ok = (fsync(fd) == 0) && ok;
  ok = (close(fd) == 0) && ok;
  if (ok && rename(temp.c_str(), path) == 0) {
    return true;
  }
  // The target still has its previous content at this point; only the temporary file is dropped.
  unlink(temp.c_str());
  return false;
}

// The brackets must be the very first and last characters: "[lan] " with a trailing space is no
// header, while "[]" is one with an empty name. `name` is written only when the answer is true.
bool isSectionHeader(const std::string& line, std::string* name = nullptr) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') {
    return false;
  }
  if (name != nullptr) {
    *name = line.substr(1, line.size() - 2);
  }
  return true;
}

// KEY, separator, VALUE. Lines without the separator, comments and section
// headers are not pairs.
bool splitPair(const std::string& line, const std::string& separator, std::string& key,
               std::string& value) {
  if (line.empty() || line[0] == '#' || isSectionHeader(line)) {
    return false;
  }
  // Cuts at the first separator and trims nothing: "a=b=c" gives key "a" and value "b=c", and "a =
  // b" gives key "a " with its space.
  const std::string::size_type at = line.find(separator);
  if (at == std::string::npos || at == 0) {
    return false;
  }
  key = line.substr(0, at);
  value = line.substr(at + separator.size());
  return true;
}

// The separator a line format such as "%s=%s\n" puts between key and value.
std::string separatorOf(const char* format) {
  // "%s: %s\n" yields ": ". A null format, or one with fewer than two "%s", falls back to "=".
  if (format == nullptr) {
    return "=";
  }
  const char* first = std::strstr(format, "%s");
  const char* second = first != nullptr ? std::strstr(first + 2, "%s") : nullptr;
  if (second == nullptr) {
    return "=";
  }
  return std::string(first + 2, second);
}

// A line end inside a key or value would spill into further lines that readers take for other
// pairs or headers, so the writing calls refuse such text before they touch the file.
bool hasLineEnd(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Sets KEY's line (first one outside any section) or appends it.
void setPairInLines(Strings& lines, const std::string& key, const std::string& value,
                    const std::string& separator) {
  std::string lineKey, lineValue;
  for (std::string& line : lines) {
    // Keys below a header belong to that section and must not be changed by a call for the keys
    // outside.
    if (isSectionHeader(line)) {
      break;
    }
    if (splitPair(line, separator, lineKey, lineValue) && lineKey == key) {
      line = key + separator + value;
      return;
    }
  }
  // Keep appended keys before the first section, where readers look.
  const auto firstSection = std::find_if(lines.begin(), lines.end(),
                                         [](const std::string& l) { return isSectionHeader(l); });
  // Without any section firstSection is end(), and the pair becomes the last line.
  lines.insert(firstSection, key + separator + value);
}

// The [begin, end) line range of a section's body; begin = header + 1.
bool findSection(const Strings& lines, const std::string& name, size_t& begin, size_t& end) {
  std::string current;
  for (size_t i = 0; i < lines.size(); ++i) {
    // `current` is filled by the left test before the right one reads it. Of two sections with the
    // same name the first is used.
    if (!isSectionHeader(lines[i], &current) || current != name) {
      continue;
    }
    begin = i + 1;
    // For the lines "[a]", "x=1", "[b]" the section "a" gives begin 1 and end 2; a section without
    // a body gives begin == end.
    end = begin;
    while (end < lines.size() && !isSectionHeader(lines[end])) {
      ++end;
    }
    return true;
  }
  return false;
}

// Writes "=" because KLIBCFileGetSection reads sections with that separator.
Strings sectionBody(PKLIBSZHASH hash) {
  Strings body;
  for (const auto& [key, value] : hash->entries) {
    body.push_back(key + "=" + value);
  }
  return body;
}

bool hashHasLineEnds(PKLIBSZHASH hash) {
  for (const auto& [key, value] : hash->entries) {
    if (hasLineEnd(key) || hasLineEnd(value)) {
      return true;
    }
  }
  return false;
}

// ---- Processes ----------------------------------------------------------------

Strings collectArguments(va_list args) {
  Strings collected;
  // The caller's list has to end with a null char pointer; it is the only thing that stops this
  // loop.
  for (const char* arg = va_arg(args, const char*); arg != nullptr; arg = va_arg(args, const char*)) {
    collected.emplace_back(arg);
  }
  return collected;
}

// The result points into `program` and `args`, so both must stay alive and unchanged until the
// spawn is done. The casts only satisfy posix_spawn's parameter type, which is not const for the
// characters.
std::vector<char*> argvOf(const std::string& program, const Strings& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// A program ended by a signal gives -1, which cannot be confused with an exit status of 0 to 255.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    return WEXITSTATUS(waitStatus);
  }
  return -1;
}

// Runs the program with its arguments and waits: its exit status, or < 0
// when it did not start or did not exit normally.
int runAndWait(const char* function, const char* program, const Strings& args) {
  // Recorded ahead of the checks, so a forced failure or a null program still leaves its trace,
  // the latter as an empty name.
  Strings recorded{program != nullptr ? program : ""};
  recorded.insert(recorded.end(), args.begin(), args.end());
  kivo::platform::detail::record(function, recorded);
  if (forcedFailure(function)) {
    return -1;
  }
  if (program == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  const std::string path(program);
  std::vector<char*> argv = argvOf(path, args);
  pid_t pid = 0;
  // posix_spawn returns an error number directly, so any non-zero result is a failure. It takes
  // the path as given and does not search PATH.
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return KLIBC_FAIL(KLIBC_ERR_EXEC);
  }
  int status = 0;
  // A signal may interrupt the wait; giving up at that point would leave the child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return KLIBC_FAIL(KLIBC_ERR_EXEC);
    }
  }
  const int result = statusOf(status);
  return result < 0 ? KLIBC_FAIL(KLIBC_ERR_EXEC) : result;
}

// Guards the map below, since streams may be opened and closed on different threads.
std::mutex gPopenMutex;
// A FILE* does not tell which process feeds it, so the child's pid is kept here from KLIBCPopen
// until KLIBCPclose needs it for the wait.
std::map<FILE*, pid_t> gPopenChildren;

}  // namespace

extern "C" {

// ---- Key/value files -------------------------------------------------------

int KLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int /*flags*/) {
  if (forcedFailure("KLIBCFileGetKeyValue")) {
    return -1;
  }
  if (path == nullptr || key == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  Strings lines;
  if (!readLines(path, lines)) {
    return KLIBC_FAIL(KLIBC_ERR_FILE_OPEN);
  }
  std::string lineKey, value, found;
  bool present = false;
  for (const std::string& line : lines) {
    if (isSectionHeader(line)) {
      break;
    }
    if (splitPair(line, "=", lineKey, value) && lineKey == key) {
      // The loop goes on after a match, so a later line with the same key overrides an earlier
      // one.
      found = value;
      present = true;
    }
  }
  // A missing key is no error: the buffer is emptied, the last error stays as it was and the
  // answer is 0. A key that is present with an empty value answers 1, which tells the two apart.
  if (!present) {
    if (buffer != nullptr && size > 0) {
      buffer[0] = '\0';
    }
    return 0;
  }
  return copyOut(found, buffer, size);
}

int KLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format) {
  if (forcedFailure("KLIBCFileSetKeyValue")) {
    return -1;
  }
  if (path == nullptr || key == nullptr || value == nullptr || hasLineEnd(key) || hasLineEnd(value)) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  Strings lines;
  // A missing file counts as empty and gets created by the write. One that exists but cannot be
  // read must stop the call, because writing would replace its content with this single pair.
  if (KLIBCFileExist(path) && !readLines(path, lines)) {
    return KLIBC_FAIL(KLIBC_ERR_FILE_OPEN);
  }
  setPairInLines(lines, key, value, separatorOf(format));
  return writeLinesAtomically(path, lines) ? 0 : KLIBC_FAIL(KLIBC_ERR_FILE_WRITE);
}

// Gives 1 only for an equal value; a missing key, an unreadable file and a forced failure all give
// 0. It reads through KLIBCFileGetKeyValue, so a failure forced on that function shows here too.
int KLIBCFileCheckKeyValue(const char* path, const char* key, const char* value, int /*flag*/) {
  if (forcedFailure("KLIBCFileCheckKeyValue") || value == nullptr) {
    return 0;
  }
  char buffer[4096];
  if (KLIBCFileGetKeyValue(path, key, buffer, sizeof(buffer), 0) <= 0) {
    return 0;
  }
  return std::strcmp(buffer, value) == 0 ? 1 : 0;
}

int KLIBCFileGetKeys(const char* path, const char* section, PKLIBSZHASH* hash, const char* separator) {
  if (forcedFailure("KLIBCFileGetKeys")) {
    return -1;
  }
  if (path == nullptr || hash == nullptr || *hash == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  Strings lines;
  if (!readLines(path, lines)) {
    return KLIBC_FAIL(KLIBC_ERR_FILE_OPEN);
  }
  size_t begin = 0;
  size_t end = lines.size();
  // With a null section the range stays the whole file and the loop below ends at the first
  // header. A section that is not there gives 0 and leaves the hash alone.
  if (section != nullptr && !findSection(lines, section, begin, end)) {
    return 0;
  }
  const std::string sep = separator != nullptr ? separator : "=";
  std::string key, value;
  for (size_t i = begin; i < end; ++i) {
    if (section == nullptr && isSectionHeader(lines[i])) {
      break;
    }
    if (splitPair(lines[i], sep, key, value)) {
      (*hash)->entries[key] = value;
    }
  }
  // Counts the whole hash, not the pairs just read: entries from before the call are included, and
  // "a=1" followed by "a=2" counts once.
  return static_cast<int>((*hash)->entries.size());
}

// Has no forced failure under its own name; one set for KLIBCFileGetKeys takes effect here.
int KLIBCFileGetPair(const char* path, PKLIBSZHASH* hash) {
  return KLIBCFileGetKeys(path, nullptr, hash, "=");
}

int KLIBCFileSetKeys(const char* path, PKLIBSZHASH hash, int /*flags*/, const char* format) {
  if (forcedFailure("KLIBCFileSetKeys")) {
    return -1;
  }
  if (path == nullptr || hash == nullptr || hashHasLineEnds(hash)) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  Strings lines;
  if (KLIBCFileExist(path) && !readLines(path, lines)) {
    return KLIBC_FAIL(KLIBC_ERR_FILE_OPEN);
  }
  const std::string sep = separatorOf(format);
  // Merges: lines whose keys are not in the hash stay as they are. The pairs reach the file in a
  // single write, so a reader sees all of them or none.
  for (const auto& [key, value] : hash->entries) {
    setPairInLines(lines, key, value, sep);
  }
  return writeLinesAtomically(path, lines) ? 0 : KLIBC_FAIL(KLIBC_ERR_FILE_WRITE);
}

// ---- Section files ---------------------------------------------------------

int KLIBCFileGetSection(const char* path, const char* name, PKLIBSZHASH* hash) {
  if (forcedFailure("KLIBCFileGetSection")) {
    return -1;
  }
  if (name == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  return KLIBCFileGetKeys(path, name, hash, "=");
}

int KLIBCFileAddSection(const char* path, const char* name, PKLIBSZHASH hash, int /*flags*/) {
  if (forcedFailure("KLIBCFileAddSection")) {
    return -1;
  }
  if (path == nullptr || name == nullptr || hash == nullptr || hashHasLineEnds(hash)) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  Strings lines;
  if (KLIBCFileExist(path) && !readLines(path, lines)) {
    return KLIBC_FAIL(KLIBC_ERR_FILE_OPEN);
  }
  size_t begin = 0, end = 0;
  // An existing section is left untouched and reported as 0; 1 means that the section was added.
  if (findSection(lines, name, begin, end)) {
    return 0;
  }
  lines.push_back(std::string("[") + name + "]");
  for (std::string& line : sectionBody(hash)) {
    lines.push_back(std::move(line));
  }
  return writeLinesAtomically(path, lines) ? 1 : KLIBC_FAIL(KLIBC_ERR_FILE_WRITE);
}

int KLIBCFileSetSection(const char* path, const char* name, const char* newName, PKLIBSZHASH hash,
                        int /*flags*/) {
  if (forcedFailure("KLIBCFileSetSection")) {
    return -1;
  }
  if (path == nullptr || name == nullptr || hash == nullptr || hashHasLineEnds(hash)) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  Strings lines;
  if (KLIBCFileExist(path) && !readLines(path, lines)) {
    return KLIBC_FAIL(KLIBC_ERR_FILE_OPEN);
  }
  // A missing section is appended under this header too, so with newName given the old name is not
  // used for it.
  const std::string header = std::string("[") + (newName != nullptr ? newName : name) + "]";
  Strings body = sectionBody(hash);
  size_t begin = 0, end = 0;
  if (findSection(lines, name, begin, end)) {
    // `begin` is the header's index plus one, so it is at least 1 and begin - 1 is the header
    // itself.
    lines[begin - 1] = header;
    lines.erase(lines.begin() + static_cast<long>(begin), lines.begin() + static_cast<long>(end));
    lines.insert(lines.begin() + static_cast<long>(begin), body.begin(), body.end());
  } else {
    lines.push_back(header);
    lines.insert(lines.end(), body.begin(), body.end());
  }
  return writeLinesAtomically(path, lines) ? 1 : KLIBC_FAIL(KLIBC_ERR_FILE_WRITE);
}

int KLIBCFileGetSectionValue(const char* path, const char* name, const char* key, char* buffer, int size) {
  if (forcedFailure("KLIBCFileGetSectionValue")) {
    return -1;
  }
  if (key == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  PKLIBSZHASH hash = KLIBCSzHashAlloc(16);
  const int found = KLIBCFileGetSection(path, name, &hash);
  const char* value = found > 0 ? KLIBCSzHashGetValue(hash, key) : nullptr;
  // Success is 0 here, whereas copyOut and KLIBCFileGetKeyValue answer 1. When no value was found,
  // the not-found code replaces the error the read may have stored, so an unreadable file and a
  // missing key look the same to the caller.
  const int result = value != nullptr ? (copyOut(value, buffer, size) > 0 ? 0 : -1)
                                      : KLIBC_FAIL(KLIBC_ERR_NOT_FOUND);
  // `value` points into the hash, so the hash may go only after the copy.
  KLIBCSzHashFree(hash);
  return result;
}

// ---- String hashes and lists -------------------------------------------------

PKLIBSZHASH KLIBCSzHashAlloc(int /*size*/) {
  if (forcedFailure("KLIBCSzHashAlloc")) {
    return nullptr;
  }
  // The caller owns the hash and releases it with KLIBCSzHashFree.
  return new KLIBSZHASH();
}

int KLIBCSzHashSetValue(PKLIBSZHASH* hash, const char* key, const char* value) {
  if (forcedFailure("KLIBCSzHashSetValue")) {
    return -1;
  }
  if (hash == nullptr || *hash == nullptr || key == nullptr || value == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  (*hash)->entries[key] = value;
  return 0;
}

// The text belongs to the hash: the pointer holds until the key is set again or the hash is
// cleared or freed. A missing key gives null without storing an error.
const char* KLIBCSzHashGetValue(PKLIBSZHASH hash, const char* key) {
  if (hash == nullptr || key == nullptr) {
    return nullptr;
  }
  const auto found = hash->entries.find(key);
  return found == hash->entries.end() ? nullptr : found->second.c_str();
}

int KLIBCSzHashEnumKey(PKLIBSZHASH hash, PKLIBSZLIST* list) {
  if (forcedFailure("KLIBCSzHashEnumKey")) {
    return -1;
  }
  if (hash == nullptr || list == nullptr || *list == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  Strings keys;
  for (const auto& entry : hash->entries) {
    keys.push_back(entry.first);
  }
  setListItems(*list, std::move(keys));
  return (*list)->nItem;
}

// Empties the hash but keeps it allocated, so it can be filled again and still has to be freed.
void KLIBCHashRemoveAll(PKLIBSZHASH hash) {
  if (hash != nullptr) {
    hash->entries.clear();
  }
}

void KLIBCSzHashFree(PKLIBSZHASH hash) { delete hash; }

PKLIBSZLIST KLIBCSzListAlloc(int size) {
  if (forcedFailure("KLIBCSzListAlloc")) {
    return nullptr;
  }
  auto* list = new KLIBSZLIST();
  list->nItem = 0;
  // Only notes the requested size; the items are held in a vector that grows as needed.
  list->nSize = size;
  list->impl = new Strings();
  return list;
}

// The text belongs to the list and is valid until the list is refilled or freed. An index outside
// 0 to nItem - 1 gives null.
const char* KLIBCSzListGet(PKLIBSZLIST list, int index) {
  if (list == nullptr || index < 0 || index >= list->nItem) {
    return nullptr;
  }
  return listItems(list)[static_cast<size_t>(index)].c_str();
}

void KLIBCSzListFree(PKLIBSZLIST list) {
  if (list == nullptr) {
    return;
  }
  // The cast is needed for the vector's destructor to run; deleting through a void pointer is
  // undefined.
  delete static_cast<Strings*>(list->impl);
  delete list;
}

int KLIBCStrSep(const char* text, const char* separators, PKLIBSZLIST* list) {
  if (forcedFailure("KLIBCStrSep")) {
    return -1;
  }
  if (text == nullptr || separators == nullptr || list == nullptr || *list == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  Strings pieces;
  std::string piece;
  for (const char* c = text; *c != '\0'; ++c) {
    // Each character of `separators` cuts by itself and neighbours are not merged: "a,,b" with ","
    // gives "a", "" and "b".
    if (std::strchr(separators, *c) != nullptr) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += *c;
    }
  }
  // The last piece has no separator behind it. Adding it even when empty makes the count the
  // number of separators plus one, so an empty text gives one empty piece.
  pieces.push_back(piece);
  setListItems(*list, std::move(pieces));
  return (*list)->nItem;
}

// ---- Files -------------------------------------------------------------------

int KLIBCFileExist(const char* path) {
  struct stat info;
  // stat follows links, so a link whose target is gone counts as absent.
  return path != nullptr && stat(path, &info) == 0 ? 1 : 0;
}

int KLIBCFileTouch(const char* path) {
  if (forcedFailure("KLIBCFileTouch")) {
    return -1;
  }
  if (path == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  // Opened without O_TRUNC, so the content of an existing file survives.
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    return KLIBC_FAIL(KLIBC_ERR_FILE_OPEN);
  }
  // A null time pointer sets both the access and the modification time to now; opening an existing
  // file would not change them.
  const bool ok = futimens(fd, nullptr) == 0;
  close(fd);
  return ok ? 0 : KLIBC_FAIL(KLIBC_ERR_FILE_WRITE);
}

int KLIBCFileAddLine(const char* path, const char* /*unused*/, const char* line, int /*maxLength*/) {
  if (forcedFailure("KLIBCFileAddLine")) {
    return -1;
  }
  if (path == nullptr || line == nullptr || std::strchr(line, '\n') != nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  // O_APPEND puts the write at the file's current end, so writers in several processes do not
  // overwrite each other's lines.
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    return KLIBC_FAIL(KLIBC_ERR_FILE_OPEN);
  }
  // One write of the whole line, so a concurrent reader never sees half.
  const std::string text = std::string(line) + "\n";
  // A short write is reported and not continued, since another writer's line could land between
  // the two halves.
  const ssize_t written = write(fd, text.data(), text.size());
  const bool closed = close(fd) == 0;
  if (written != static_cast<ssize_t>(text.size()) || !closed) {
    return KLIBC_FAIL(KLIBC_ERR_FILE_WRITE);
  }
  return 0;
}

int KLIBCFileCheckDir(const char* path) {
  struct stat info;
  return path != nullptr && stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
}

int KLIBCFileEnumDir(const char* dir, const char* suffix, PKLIBSZLIST* list, int /*flags*/) {
  kivo::platform::detail::record("KLIBCFileEnumDir", {dir != nullptr ? dir : "", suffix != nullptr ? suffix : ""});
  if (forcedFailure("KLIBCFileEnumDir")) {
    return -1;
  }
  if (dir == nullptr || list == nullptr || *list == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  DIR* handle = opendir(dir);
  if (handle == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_FILE_OPEN);
  }
  const std::string ending = suffix != nullptr ? suffix : "";
  Strings names;
  while (const dirent* entry = readdir(handle)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    // The length test has to come first: for a name shorter than the ending the subtraction would
    // wrap around. An empty ending matches every name.
    if (name.size() >= ending.size() &&
        name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      names.push_back(name);
    }
  }
  closedir(handle);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  setListItems(*list, std::move(names));
  return (*list)->nItem;
}

// ---- Processes ---------------------------------------------------------------

int KLIBCExec(const char* program, const char* a1, const char* a2, const char* a3, const char* a4) {
  Strings args;
  for (const char* arg : {a1, a2, a3, a4}) {
    // The first null ends the arguments, so "-a", null, "x", null passes on "-a" alone.
    if (arg == nullptr) {
      break;
    }
    args.emplace_back(arg);
  }
  return runAndWait("KLIBCExec", program, args);
}

// `flags` serves only as the anchor for va_start and has no effect on the run.
int KLIBCExecl(const char* program, int flags, ...) {
  va_list args;
  va_start(args, flags);
  Strings collected = collectArguments(args);
  va_end(args);
  return runAndWait("KLIBCExecl", program, collected);
}

FILE* KLIBCPopen(const char* program, const char* mode, ...) {
  va_list args;
  va_start(args, mode);
  Strings collected = collectArguments(args);
  va_end(args);
  Strings recorded{program != nullptr ? program : ""};
  recorded.insert(recorded.end(), collected.begin(), collected.end());
  kivo::platform::detail::record("KLIBCPopen", recorded);
  if (forcedFailure("KLIBCPopen")) {
    return nullptr;
  }
  // Only reading from the child is supported, so any mode other than exactly "r" is refused.
  if (program == nullptr || mode == nullptr || std::strcmp(mode, "r") != 0) {
    KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  int pipeFds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile; a write end held by one
  // of them would delay end of file for the reader.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    KLIBC_FAIL(KLIBC_ERR_EXEC);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit close-on-exec, so the child keeps its standard output while the
  // original pipe ends close when the program starts.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  const std::string path(program);
  std::vector<char*> argv = argvOf(path, collected);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or a read would wait for more data even after
  // the child has exited.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    KLIBC_FAIL(KLIBC_ERR_EXEC);
    return nullptr;
  }
  FILE* stream = fdopen(pipeFds[0], "r");
  if (stream == nullptr) {
    // With the read end closed, a child that is still writing gets a broken pipe and cannot block
    // the wait that follows.
    close(pipeFds[0]);
    waitpid(pid, nullptr, 0);
    KLIBC_FAIL(KLIBC_ERR_EXEC);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gPopenMutex);
  gPopenChildren[stream] = pid;
  return stream;
}

int KLIBCPclose(FILE* stream) {
  if (stream == nullptr) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(gPopenMutex);
    const auto found = gPopenChildren.find(stream);
    if (found != gPopenChildren.end()) {
      pid = found->second;
      // Removed before fclose, because once the stream is closed a new KLIBCPopen may receive the
      // same FILE address and register its own child under it.
      gPopenChildren.erase(found);
    }
  }
  // Closed before the wait, so a child blocked on a full pipe is released by a broken pipe. A
  // stream that KLIBCPopen did not open is closed too and then reported as a bad parameter.
  fclose(stream);
  if (pid < 0) {
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return KLIBC_FAIL(KLIBC_ERR_EXEC);
    }
  }
  return statusOf(status);
}

// Returns twice on success: 0 in the new process and that process's pid in the caller. The caller
// gets -1 on failure.
int KLIBCProcForkChildNoWait(void) {
  kivo::platform::detail::record("KLIBCProcForkChildNoWait", {});
  if (forcedFailure("KLIBCProcForkChildNoWait")) {
    return -1;
  }
  // The child is started through an intermediate process that exits at
  // once and is reaped here: the child then belongs to the system's reaper,
  // so the caller, which never waits, leaves no zombie behind. The
  // intermediate reports the child's pid through a pipe.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return KLIBC_FAIL(KLIBC_ERR_EXEC);
  }
  const pid_t middle = fork();
  if (middle < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return KLIBC_FAIL(KLIBC_ERR_EXEC);
  }
  if (middle == 0) {
    // If this second fork fails, `child` is -1 and travels through the pipe like a pid; the caller
    // turns it into an error below.
    const pid_t child = fork();
    if (child == 0) {
      // The new process goes on without an exec, so close-on-exec would not release its pipe ends.
      close(pipeFds[0]);
      close(pipeFds[1]);
      return 0;
    }
    // Only async-signal-safe calls here: the caller may have threads.
    const ssize_t written = write(pipeFds[1], &child, sizeof(child));
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the caller,
    // whose pending output would otherwise appear twice.
    _exit(child > 0 && written == static_cast<ssize_t>(sizeof(child)) ? 0 : 1);
  }
  // If the caller kept its write end, the read below would wait forever when the intermediate
  // process dies before it writes.
  close(pipeFds[1]);
  pid_t child = -1;
  ssize_t got = 0;
  do {
    got = read(pipeFds[0], &child, sizeof(child));
  } while (got < 0 && errno == EINTR);
  close(pipeFds[0]);
  int status = 0;
  // Only reaps the intermediate process; its exit status is not looked at, because the pid read
  // from the pipe already tells the outcome.
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof(child)) || child <= 0) {
    return KLIBC_FAIL(KLIBC_ERR_EXEC);
  }
  return static_cast<int>(child);
}

int KLIBServicectlIsJobRunning(const char* job, int /*flags*/) {
  kivo::platform::detail::record("KLIBServicectlIsJobRunning", {job != nullptr ? job : ""});
  // A null job and a forced failure give the same 0 as a job that is not running.
  if (forcedFailure("KLIBServicectlIsJobRunning") || job == nullptr) {
    return 0;
  }
  return kivo::platform::upstart::isRunning(job) ? 1 : 0;
}

// ---- Locks ---------------------------------------------------------------------

int KLIBCFileLockByFile(const char* path, int flags, int* fd) {
  kivo::platform::detail::record("KLIBCFileLockByFile", {path != nullptr ? path : ""});
  if (forcedFailure("KLIBCFileLockByFile")) {
    return 0;
  }
  if (path == nullptr || fd == nullptr) {
    return fail(KLIBC_ERR_BAD_PARAMETER, __LINE__, 0);
  }
  // The file serves only as something to lock; it is created when missing and its content is not
  // touched.
  const int handle = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (handle < 0) {
    return fail(KLIBC_ERR_FILE_OPEN, __LINE__, 0);
  }
  // Flag 1: wait a bounded time for another holder; otherwise try once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A blocking flock has no time limit, so the lock is tried without blocking every 50 ms until
  // the deadline. The steady clock keeps changes to the system time from stretching or cutting the
  // wait.
  while (flock(handle, LOCK_EX | LOCK_NB) != 0) {
    if ((flags & 1) == 0 || std::chrono::steady_clock::now() >= deadline) {
      close(handle);
      return fail(KLIBC_ERR_LOCK, __LINE__, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *fd = handle;
  // The caller now owns the descriptor and with it the lock; it has to stay open until
  // KLIBCFileUnlockByFile. Unlike most calls here, the lock calls answer 1 for success and 0 for
  // failure.
  return 1;
}

int KLIBCFileUnlockByFile(int fd) {
  kivo::platform::detail::record("KLIBCFileUnlockByFile", {std::to_string(fd)});
  if (forcedFailure("KLIBCFileUnlockByFile")) {
    return 0;
  }
  if (fd < 0) {
    return fail(KLIBC_ERR_BAD_PARAMETER, __LINE__, 0);
  }
  const bool unlocked = flock(fd, LOCK_UN) == 0;
  // Closed even when unlocking failed, so the caller must not use `fd` again after reaching this
  // point.
  close(fd);
  return unlocked ? 1 : fail(KLIBC_ERR_LOCK, __LINE__, 0);
}

// ---- Last error ------------------------------------------------------------------

int KLIBCErrGet(void) { return gLastError; }
// Points to a string literal, so the caller must not free it; it is empty until the thread's first
// failure.
const char* KLIBCErrorGetFile(void) { return gLastFile; }
// Gives 0 after a forced failure as well as before any failure, so the error code is needed to
// tell them apart.
int KLIBCErrorGetLine(void) { return gLastLine; }

}  // extern "C"
