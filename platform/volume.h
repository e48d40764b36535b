#ifndef KIVO_PLATFORM_VOLUME_H
#define KIVO_PLATFORM_VOLUME_H

// Stand-in for the router maker's volume library: the mounted storage
// volumes and the shared temporary folder of each.
//
// Decisions this stand-in makes where the router's library is closed:
// - The volumes are read from "<KIVOZEB_ROOT>/var/run/kivo-platform/
//   volumes.json": {"volumes": [{"type": int, "usable": int, "path": text,
//   "free": unsigned, "tmp": text}, ...]} in list order. An absent or
//   unreadable file, or one that is not of that shape, means no volume.
//   Paths are reported as written (they are the router's real mount
//   points, not package paths), cut to the record's 36 bytes.
// - KIVOShareTmpPathGet answers the "tmp" member of the first volume whose
//   path equals the mount path; a volume without "tmp", or a mount path no
//   volume has, gives -1.
// - The location selector is 0; it is accepted and ignored.
// - Every call is recorded ("KIVOVolumeSupportLocGet", "KIVOMountVolAllEnum",
//   "KIVOShareTmpPathGet" with the mount path, "KIVOMountVolInfoFree") and
//   can be failed on purpose (platform/platform_testing.h): the list call
//   then gives null, the path call -1.

#include <cstddef>

extern "C" {

/// One mounted volume. Only the documented fields carry meaning; the record
/// keeps the library's layout.
typedef struct KIVOMOUNTVOLINFO {
  int id;                          // 0x00
  int type;                        // 0x04: 1 internal volume, other values other media
  char reserved0[0x28];            // 0x08
  int usable;                      // 0x30: 0 for a volume that must not be used
  char path[0x24];                 // 0x34: mount path, NUL-terminated
  unsigned long long freeSpace;    // 0x58
  char reserved1[0x10];            // 0x60
  struct KIVOMOUNTVOLINFO* next;   // 0x70: null ends the list
} KIVOMOUNTVOLINFO, *PKIVOMOUNTVOLINFO;

/// The location selector for KIVOMountVolAllEnum.
int KIVOVolumeSupportLocGet(void);
/// The mounted volumes as a list (release it with KIVOMountVolInfoFree);
/// null when there is none.
PKIVOMOUNTVOLINFO KIVOMountVolAllEnum(int flags, int location, int withInfo);
/// Writes the shared temporary folder of the volume mounted at `mountPath`
/// into buffer (size bytes, NUL-terminated); < 0 on failure.
int KIVOShareTmpPathGet(const char* mountPath, char* buffer, int size);
/// Releases a list; null is ignored.
void KIVOMountVolInfoFree(PKIVOMOUNTVOLINFO list);

}  // extern "C"

static_assert(offsetof(KIVOMOUNTVOLINFO, type) == 0x04, "volume record layout");
static_assert(offsetof(KIVOMOUNTVOLINFO, usable) == 0x30, "volume record layout");
static_assert(offsetof(KIVOMOUNTVOLINFO, path) == 0x34, "volume record layout");
static_assert(offsetof(KIVOMOUNTVOLINFO, freeSpace) == 0x58, "volume record layout");
static_assert(offsetof(KIVOMOUNTVOLINFO, next) == 0x70, "volume record layout");

#endif
