#ifndef KIVO_PLATFORM_KLIBC_H
#define KIVO_PLATFORM_KLIBC_H

// Stand-in for the router maker's system library: settings-file access
// (key/value lines, sections), string hashes and lists, file helpers,
// program execution, file locks and the last error. Only the calls the
// package uses are provided, with the results it relies on.
//
// Decisions this stand-in makes where the router's library is closed:
// - Paths are used exactly as given; callers resolve them first.
// - A key/value line is KEY, the separator ("=" or " "), VALUE. Reading
//   skips lines that do not hold the separator; a key read twice keeps the
//   later value. Writing replaces a key's line in place or appends it, and
//   goes through a temporary file renamed over the target.
// - Programs run with an argument vector (fork and exec, no shell). The
//   result is the exit status; < 0 when the program could not be started or
//   was killed by a signal.
// - Locks are flock() locks on a descriptor that is close-on-exec. With
//   flag 1 a held lock is waited for, at most 10 seconds; otherwise it is
//   tried once.
// - KLIBCExecl's flags and KLIBCFileEnumDir's flags are accepted and
//   ignored.
// - Forked children are detached (see KLIBCProcForkChildNoWait), and every
//   program started is waited for (KLIBCPclose for KLIBCPopen).
// - Calls can be recorded while a test asks for it, and failed on purpose:
//   see platform/platform_testing.h.

#include <cstdio>

extern "C" {

typedef struct KLIBSZHASH KLIBSZHASH, *PKLIBSZHASH;

typedef struct KLIBSZLIST {
  int nItem;   // number of items
  int nSize;   // capacity hint given to KLIBCSzListAlloc
  void* impl;  // owned storage
} KLIBSZLIST, *PKLIBSZLIST;

// Error codes returned through KLIBCErrGet().
enum {
  KLIBC_ERR_NONE = 0x0000,
  KLIBC_ERR_BAD_PARAMETER = 0x0D00,
  KLIBC_ERR_OUT_OF_MEMORY = 0x0100,
  KLIBC_ERR_FILE_OPEN = 0x0900,
  KLIBC_ERR_FILE_WRITE = 0x0B00,
  KLIBC_ERR_NOT_FOUND = 0x1400,
  KLIBC_ERR_EXEC = 0x2000,
  KLIBC_ERR_LOCK = 0x2200,
  KLIBC_ERR_FORCED = 0x7F00,  // failure forced by a test
};

// ---- Key/value files -------------------------------------------------------
// > 0 found (value in buffer), 0 absent, < 0 failure.
int KLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int flags);
// format null or "%s=%s\n": adds or replaces the key's line; < 0 failure,
// also for a key or value holding a line end.
int KLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format);
// 1 when the key holds exactly that value, else 0.
int KLIBCFileCheckKeyValue(const char* path, const char* key, const char* value, int flag);
// Lines split at the separator ("=" or " ") into *hash; < 0 failure.
int KLIBCFileGetKeys(const char* path, const char* section, PKLIBSZHASH* hash, const char* separator);
// Every "key=value" pair of the file; < 0 failure.
int KLIBCFileGetPair(const char* path, PKLIBSZHASH* hash);
// Each entry over its key's line, written with format ("%s=%s\n" or
// "%s %s\n"); the file is created when absent; < 0 failure, also when a
// key or value holds a line end.
int KLIBCFileSetKeys(const char* path, PKLIBSZHASH hash, int flags, const char* format);

// ---- Section files ("[name]" then key=value lines) ------------------------
int KLIBCFileGetSection(const char* path, const char* name, PKLIBSZHASH* hash);  // < 0 failure
int KLIBCFileAddSection(const char* path, const char* name, PKLIBSZHASH hash, int flags);  // < 0 failure, 0 present, > 0 added
int KLIBCFileSetSection(const char* path, const char* name, const char* newName, PKLIBSZHASH hash, int flags);  // > 0 success
int KLIBCFileGetSectionValue(const char* path, const char* name, const char* key, char* buffer, int size);  // 0 success

// ---- String hashes and lists ----------------------------------------------
PKLIBSZHASH KLIBCSzHashAlloc(int size);
int KLIBCSzHashSetValue(PKLIBSZHASH* hash, const char* key, const char* value);  // < 0 failure
const char* KLIBCSzHashGetValue(PKLIBSZHASH hash, const char* key);               // null when absent
int KLIBCSzHashEnumKey(PKLIBSZHASH hash, PKLIBSZLIST* list);                      // keys, sorted; < 0 failure
void KLIBCHashRemoveAll(PKLIBSZHASH hash);
void KLIBCSzHashFree(PKLIBSZHASH hash);

PKLIBSZLIST KLIBCSzListAlloc(int size);
const char* KLIBCSzListGet(PKLIBSZLIST list, int index);  // null out of range
void KLIBCSzListFree(PKLIBSZLIST list);
// Splits text at any character of separators into *list (appended after
// clearing it); empty pieces are kept; < 0 failure.
int KLIBCStrSep(const char* text, const char* separators, PKLIBSZLIST* list);

// ---- Files -----------------------------------------------------------------
int KLIBCFileExist(const char* path);     // 1 present, 0 absent
int KLIBCFileTouch(const char* path);     // 0 success
// Appends line and "\n" to the file (created when absent). maxLength is
// the caller's line-buffer hint only: longer lines are written whole, since
// a cut rule line would be a corrupt rule. < 0 failure, also for a line
// holding "\n".
int KLIBCFileAddLine(const char* path, const char* unused, const char* line, int maxLength);
int KLIBCFileCheckDir(const char* path);  // nonzero while it is a directory
// Entry names of dir (with the suffix when not null), sorted, without "."
// and ".."; < 0 failure.
int KLIBCFileEnumDir(const char* dir, const char* suffix, PKLIBSZLIST* list, int flags);

// ---- Processes -------------------------------------------------------------
// Runs program with up to four arguments (unused ones null), waits: the exit
// status, < 0 when it did not start.
int KLIBCExec(const char* program, const char* a1, const char* a2, const char* a3, const char* a4);
// Runs program with the null-terminated arguments after flags, waits: the
// exit status, < 0 when it did not start.
int KLIBCExecl(const char* program, int flags, ...);
// Runs program with the null-terminated arguments, its standard output
// readable from the stream; null on failure. Close with KLIBCPclose, which
// gives the exit status.
FILE* KLIBCPopen(const char* program, const char* mode, ...);
int KLIBCPclose(FILE* stream);
// < 0 failure, 0 in the child, the child's pid in the parent (no wait).
// The child is detached: it is started through an intermediate process
// that the call reaps, so it never becomes a zombie of the caller.
int KLIBCProcForkChildNoWait(void);
// 1 when the upstart job runs, else 0. The stand-in asks the job-control
// stand-in (platform/upstart.h): the job's state file
// "<KIVOZEB_ROOT>/var/run/upstart/<job>" is present and the process started
// for the job, if any, still lives.
int KLIBServicectlIsJobRunning(const char* job, int flags);

// ---- Locks -----------------------------------------------------------------
// Nonzero when the lock is held (descriptor in *fd), 0 on failure or when
// another holder has it.
int KLIBCFileLockByFile(const char* path, int flags, int* fd);
int KLIBCFileUnlockByFile(int fd);  // nonzero success

// ---- Last error ------------------------------------------------------------
int KLIBCErrGet(void);
const char* KLIBCErrorGetFile(void);
int KLIBCErrorGetLine(void);

}  // extern "C"

#endif
