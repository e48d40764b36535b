// The member check of a backup archive against crafted archives, plain and
// compressed: it reads tar's listing as tar writes it and stops at the
// first bound passed, ending the listing there, and counts what tar reads
// of a compressed archive, so that a small download cannot make the check
// decompress or list without bound.

#include "backup_restore/backup_archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/backup_restore/archive_check.h"
#include "tests/support/crafted_archive.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"

namespace kivozeb::test {
namespace {

namespace Backup = KIVO::IPS::Backup;
namespace Paths = KIVO::IPS::Paths;

class BackupArchiveTest : public ::testing::Test {
 protected:
  // The refusal the check gives for `bytes`, "" when it accepts them.
  std::string check(const std::string& bytes) const { return archiveRefusal(root, bytes); }

  ScratchRoot root;
};

TEST_F(BackupArchiveTest, ArchivesAreJudgedPlainOrCompressed) {
  std::vector<TarMember> many = backupMembers();
  for (int i = 0; i < 20000; ++i) {
    many.push_back({"./m" + std::to_string(i), '0', ""});
  }
  // Global headers of 64 KiB each, one MiB more of them than tar may read
  // of an archive.
  GzipWriter globalHeaders;
  const std::string globalHeader = tarMember({"pax_global_header", 'g', paxRecord("comment", std::string(64 << 10, 'c'))});
  for (long long written = 0; written <= Backup::kMaxArchiveBytes + (1 << 20); written += globalHeader.size()) {
    globalHeaders.add(globalHeader);
  }
  globalHeaders.add(tarOf(backupMembers()));
  // A member one byte over the bound.
  GzipWriter large;
  const long long largeSize = Backup::kMaxMemberBytes + 1;
  TarMember largeMember("./device.conf");
  largeMember.size = largeSize;
  const std::string backup = tarOf(backupMembers());
  large.add(backup.substr(0, backup.size() - tarEnd().size()))
      .add(tarHeader(largeMember))
      .addFill('\n', largeSize)
      .addZeros((512 - largeSize % 512) % 512)
      .add(tarEnd());
  GzipWriter zerosAfter;
  zerosAfter.add(tarOf(backupMembers())).addZeros(Backup::kMaxArchiveBytes + (1 << 20));
  std::vector<TarMember> link = backupMembers();
  link.push_back({"./notification.conf", '2', ""});
  const struct {
    const char* name;
    std::string bytes;
    std::string refusal;  // "" when accepted
  } cases[] = {
      {"plain", tarOf(backupMembers()), ""},
      {"gzip-compressed", gzipOf(tarOf(backupMembers())), ""},
      {"zeros after the end blocks, compressed", zerosAfter.bytes(), ""},
      {"20,000 empty members, compressed", gzipOf(tarOf(many)), "Backup file holds too many members"},
      {"global headers beyond what an archive may hold, compressed", globalHeaders.bytes(),
       "Backup file is too large when unpacked"},
      {"a member over the bound, compressed", large.bytes(), "Backup file member [./device.conf] is too large"},
      {"a link, compressed", gzipOf(tarOf(link)), "Backup file member [./notification.conf] is not a plain file"},
      {"garbage", "not a tar file\n", "Backup file cannot be read as an archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.bytes), c.refusal);
  }
}

// At the first bound passed the listing ends: tar is stopped while the rest
// of the listing is still unread, however long it would go on.
TEST_F(BackupArchiveTest, ListingEndsAtTheFirstBoundPassed) {
  const std::string finished = root.path("/tmp/tar-finished");
  root.installProgram(Paths::kTar, "'" + std::string(Paths::kTar) + "' \"$@\"; status=$?\necho \"$status\" >> '" +
                                       finished + "'\nexit $status");
  std::vector<TarMember> many = backupMembers();
  for (int i = 0; i < 20000; ++i) {
    many.push_back({"./m" + std::to_string(i), '0', ""});
  }
  EXPECT_EQ(check(gzipOf(tarOf(many))), "Backup file holds too many members");
  EXPECT_EQ(readWhole(finished), "");
  // The same program, run to its end, leaves its mark.
  EXPECT_EQ(check(tarOf(backupMembers())), "");
  EXPECT_EQ(readWhole(finished), "0\n0\n");
}

}  // namespace
}  // namespace kivozeb::test
