#ifndef KIVOZEB_TESTS_BACKUP_RESTORE_ARCHIVE_CHECK_H
#define KIVOZEB_TESTS_BACKUP_RESTORE_ARCHIVE_CHECK_H

// The member check of a backup archive run on bytes a test crafted.

#include <fstream>
#include <string>

#include "backup_restore/backup_archive.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"

namespace kivozeb::test {

/// The refusal the member check gives for `bytes`, written as a backup file
/// in `root`; "" when it accepts them.
inline std::string archiveRefusal(const ScratchRoot& root, const std::string& bytes) {
  const std::string path = root.path("/tmp/backup.dss");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  try {
    KIVO::IPS::Backup::checkArchiveMembers(path);
  } catch (const KIVO::IPS::IPSParamException& e) {
    return e.what();
  }
  return "";
}

}  // namespace kivozeb::test

#endif
