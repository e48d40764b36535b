#ifndef KIVO_PLATFORM_SHARE_H
#define KIVO_PLATFORM_SHARE_H

// Stand-in for the router's shared-folder and file-system calls: where a
// shared folder is mounted, and making folders.
//
// Decisions this stand-in makes where the router's library is closed:
// - The mount paths are the JSON file
//   "<KIVOZEB_ROOT>/var/run/kivo-platform/shares.json", {"share name":
//   "/mount/path", ...}; the mount path is handed out as it stands (tests
//   name real folders). A share the file does not name, an absent or
//   unparsable file, or a path that does not fit the buffer is a failure.
// - KIVOFSMkdirP makes the folder and the missing folders above it, each
//   with the mode given (the process's umask is not applied); a folder
//   that is already there (also through a symbolic link) is no failure, and
//   its mode is left as it is. The owner and group arguments are accepted
//   and ignored (the stand-in makes folders as the calling user). The path
//   is used exactly as given.
// - Calls are recorded as "KIVOSharePathGet" (the share) and "KIVOFSMkdirP"
//   (the path, the mode in octal) and can be failed on purpose (see
//   platform/platform_testing.h).

extern "C" {

/// Writes the mount path of the shared folder `share`, NUL-terminated, into
/// `buffer` of `size` bytes. 0 on success, < 0 on failure.
int KIVOSharePathGet(const char* share, char* buffer, int size);

/// Makes the folder `path` with its missing parents, mode `mode` (e.g. 511
/// for 0777). 0 on success (also when it exists), < 0 on failure.
int KIVOFSMkdirP(const char* path, int uidFlag, int gidFlag, int uid, int gid, int mode);

}

#endif
