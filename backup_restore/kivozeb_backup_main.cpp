// kivozeb-backup: takes a backup of the package's settings, policies and
// devices, or restores one.
//
//   kivozeb-backup backup          prints the new archive's path
//   kivozeb-backup restore PATH    restores the archive, prints "restored PATH"
//
// Exit status: 0 done, 1 failed (the reason on standard error, after
// "error: "), 2 bad command line. Programs run on the way (the job
// control, the firewall) write to standard error, so standard output holds
// only the answer; tar's listing goes to the log.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "backup_restore/backup_restore_manager.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kivozeb-backup backup | kivozeb-backup restore PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool backup = argc == 2 && std::strcmp(argv[1], "backup") == 0;
  const bool restore = argc == 3 && std::strcmp(argv[1], "restore") == 0;
  if (!backup && !restore) {
    return usage();
  }
  // The answer goes to the original standard output; everything else,
  // children included, to standard error.
  std::fflush(stdout);
  const int answerFd = dup(STDOUT_FILENO);
  if (answerFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("kivozeb-backup");
    return 1;
  }
  FILE* answer = fdopen(answerFd, "w");
  if (answer == nullptr) {
    std::perror("kivozeb-backup");
    return 1;
  }
  try {
    KIVO::IPS::Backup::BackupRestoreManager manager;
    if (backup) {
      const std::string path = manager.Backup();
      std::fprintf(answer, "%s\n", path.c_str());
    } else {
      manager.Restore(argv[2]);
      std::fprintf(answer, "restored %s\n", argv[2]);
    }
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", e.what());
    std::fclose(answer);
    return 1;
  }
  std::fflush(stdout);
  return std::fclose(answer) == 0 ? 0 : 1;
}
