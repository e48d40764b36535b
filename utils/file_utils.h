#ifndef KIVOZEB_UTILS_FILE_UTILS_H
#define KIVOZEB_UTILS_FILE_UTILS_H

#include <fcntl.h>
#include <json/json.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace KIVO::IPS::Utils {

/// An owned file descriptor, closed with the object. Movable, not copyable.
class FileDescriptor {
 public:
  /// Takes `fd` (a negative value holds nothing).
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() noexcept;
  /// Closes now; false when the close reports an error (errno tells why),
  /// true when nothing was held.
  bool close();

 private:
  int fd_;
};

/// Where FileUtils::CreateFresh stopped.
enum class FreshFileFailure {
  kNone,    ///< the file was made
  kRemove,  ///< what was at the name could not be removed
  kCreate,  ///< the new file could not be created
};

/// A temporary file beside a target, made with mkstemp from
/// "<target>.XXXXXX", that commit() moves onto the target with one rename, so
/// a reader sees either the old file or the complete new one. The temporary
/// file takes the target's permission bits when the target is a regular file
/// of this process's effective user; otherwise (a new target, a file another
/// user put there, a link) it gets 0644, never a mode someone else chose.
/// Destroyed without a commit, it is closed and removed: the target stays as
/// it was. Paths are used as given (callers resolve them).
class AtomicFile {
 public:
  /// Creates the temporary file. Throws IPSSystemException "mkstemp failed"
  /// (after logging errno) when it cannot be made.
  explicit AtomicFile(const std::string& target);
  /// As above, with the temporary file (and so the target after the
  /// commit) given `mode` whatever mode the target had. Throws
  /// IPSSystemException "fchmod failed" when the mode cannot be set.
  AtomicFile(const std::string& target, unsigned mode);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// The temporary file's path.
  const std::string& path() const { return tempPath; }

  /// Appends text. Throws IPSFileException "Failed to write tmp file" on a
  /// write error or after close().
  void append(const std::string& text);
  /// Flushes what was appended to disk and closes the descriptor, so that
  /// another writer may work on path() before the commit. Throws
  /// IPSFileException "Failed to write tmp file" on failure.
  void close();
  /// Closes (when still open) and renames the temporary file onto the
  /// target. Throws IPSFileException "Failed to rename as outFile" when the
  /// rename fails; the temporary file is then removed by the destructor.
  void commit();

 private:
  std::string target;
  std::string tempPath;
  int fd = -1;
  bool committed = false;
};

/// Readers and writers of the two plain text formats in which settings
/// travel, a line-wise copy and a recursive delete. Static functions only;
/// paths are used as given (callers resolve them).
///
/// Key/value file: one "key=value" line per entry, keys in ascending byte
/// order. The key is the text before the first "=" and holds no blank; the
/// value runs to the end of the line and may hold blanks and "=".
/// Section file: a "[name]" line, then the section's key/value lines.
///
/// Writers refuse what would not read back as written: a key that is empty,
/// holds a blank, "=" or a line end, or begins with "["; a value that holds a
/// line end ("\n" or "\r"); a section name that is empty or holds a blank.
class FileUtils {
 public:
  /// Writes a key/value file through a temporary file renamed onto `path`.
  /// Any failure (refused entry, temporary file, write, rename) leaves the
  /// target unchanged, removes the temporary file and throws
  /// IPSSystemException "Failed to write keys as line". An empty map gives
  /// an empty file.
  static void WriteValues(const std::map<std::string, std::string>& values, const std::string& path);

  /// Writes a section file from a JSON array or object (null: an empty
  /// file): one section per element in iteration order, headed by the
  /// element's position (0, 1, 2, ...), holding the members named in `keys`
  /// as "key=" and the member's asString() text (missing: empty). A member
  /// that is an array or object, an element that is not an object, or a
  /// refused entry fails the write as WriteValues does.
  static void WriteKeysAsSection(const Json::Value& list, const std::set<std::string>& keys,
                                 const std::string& path);
  /// As above, with each section headed by the text of the element's member
  /// `sectionKey`. Two elements with the same header text give two sections
  /// of that name, of which a reader keeps the last.
  static void WriteKeysAsSection(const Json::Value& list, const std::string& sectionKey,
                                 const std::set<std::string>& keys, const std::string& path);

  /// Reads a key/value file. Empty lines are skipped; other lines that are
  /// not "key=value" are logged and skipped; a later key overwrites an
  /// earlier one. Lines end at "\n" only (a "\r" stays in the value).
  /// Throws IPSFileException "Failed to read line as keys" when the file
  /// cannot be opened or read, IPSSystemException "Internal Error" on any
  /// other failure; never returns a partial result.
  static std::map<std::string, std::string> ReadValues(const std::string& path);

  /// Reads a section file into section name -> its entries. Entries before
  /// the first header belong to the section "". A repeated header empties
  /// its section, so only the entries after its last header are kept.
  /// Unmatched lines are logged and skipped. Throws IPSSystemException
  /// "Failed to read line as keys" on any failure.
  static std::map<std::string, std::map<std::string, std::string>> ReadSectionAsMaps(const std::string& path);

  /// Copies a text file line by line through a temporary file renamed onto
  /// `target`. Every line read is written with a line end, including the
  /// empty read at the end of the source: a source ending with "\n" gains
  /// one empty last line, an empty source gives "\n". Throws
  /// IPSSystemException "Failed to copy file" on any failure, leaving the
  /// target unchanged.
  static void CopyFile(const std::string& source, const std::string& target);

  /// Deletes a file, a symbolic link (never what it points to) or a
  /// directory tree. True when the path is gone or was absent, and for a
  /// non-directory whatever unlink reports; false (logged) for a null path
  /// or when a directory, an entry or the directory itself cannot be
  /// examined or removed; a walk that stopped leaves the rest in place.
  /// Never throws.
  static bool RemoveAll(const char* path);

  /// Reads a whole file into `content`. False (content untouched) when the
  /// file cannot be opened or read.
  static bool ReadContent(const std::string& path, std::string& content);

  /// Makes a new empty file at `name` for writing, never through a link:
  /// whatever is at the name (a stale file, a symbolic or hard link planted
  /// there) is unlinked, never written through, and the file is created
  /// with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and `mode` (less the umask,
  /// as open applies it). `name` is taken relative to the directory
  /// descriptor `dir` (AT_FDCWD: the working folder, or an absolute path).
  /// On failure the descriptor is invalid, errno holds the cause and
  /// `failure` (when given) tells the step; nothing is logged. Never throws.
  static FileDescriptor CreateFresh(const std::string& name, unsigned mode, FreshFileFailure* failure = nullptr,
                                    int dir = AT_FDCWD);

  /// True when `path` names a regular file (not followed through a link)
  /// owned by this process's effective user: one the system made. Flags and
  /// records at names where other users may create files are trusted only
  /// so; a file of another user, a link or anything else there counts as
  /// absent (logged as a warning). Never throws.
  static bool IsOwnFile(const std::string& path);

  /// Makes sure the lock file `path` is the system's own before a lock is
  /// taken on it, so that no other user can hold, replace or swap it:
  /// with `makeFolders`, missing folders are made (0755; without, a missing
  /// folder is refused); a missing file is created exclusively
  /// (O_CREAT|O_EXCL|O_NOFOLLOW) with mode 0600. The folder must belong to
  /// this user or root and be writable by no one else unless it is sticky
  /// (as /tmp is); the file must be a regular file of this user (never a
  /// link), and is given mode 0600. Otherwise throws IPSSystemException
  /// "Lock file is not the system's own", logged with the path and the
  /// reason (the owner's uid, or the system's error).
  static void PrepareLockFile(const std::string& path, bool makeFolders = false);

  /// Writes all `size` bytes, retrying after EINTR and short writes. False
  /// on a write error (errno set) or a write that wrote nothing.
  static bool WriteAll(int fd, const char* data, size_t size);
  static bool WriteAll(int fd, const std::string& data) { return WriteAll(fd, data.data(), data.size()); }

  /// Appends what remains to be read from `fd` to `content`, retrying after
  /// EINTR. False (errno set) on a read error; what was read before the
  /// error stays appended.
  static bool ReadAll(int fd, std::string& content);
};

}  // namespace KIVO::IPS::Utils

#endif
