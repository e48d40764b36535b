// The choice of the temporary space among the router's volumes, the
// key-by-key restore of a settings file, and a task's restore applying what
// its validation read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup_restore/backup_restore_manager.h"
#include "platform/platform_testing.h"
#include "utils/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"

namespace {

using KIVO::IPS::Backup::BackupRestoreManager;
using KIVO::IPS::Backup::BackupRestoreNotification;
using KIVO::IPS::Backup::BackupRestoreSensor;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;
namespace testing_api = kivo::platform::testing;
namespace Paths = KIVO::IPS::Paths;

// One record of the volume list. In the cases below type 1 is an internal volume and 0 another
// one, and free is measured against a threshold that 1048576 passes and 1048575 does not.
struct Volume {
  int type;
  int usable;
  std::string name;  // folder under the scratch root; "" for one that does not exist
  unsigned long long free;
  // False leaves "tmp" out of the record although the folder on disk is still made, so a lookup
  // then fails because of the record and not the disk.
  bool hasTmp = true;
};

// Recorded calls and forced failures belong to the platform layer and not to this fixture, so both
// are cleared before a test and failures again after it; otherwise one test's counts or failures
// would reach the next.
class VolumeChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_api::clearRecordedCalls();
    testing_api::resetFailures();
  }
  void TearDown() override { testing_api::resetFailures(); }

  // Writes the volume list; each existing volume gets a mount folder and a
  // shared temporary folder "<mount>/@tmp".
  void setVolumes(const std::vector<Volume>& volumes) {
    std::string json = "{\"volumes\": [";
    for (size_t i = 0; i < volumes.size(); ++i) {
      const Volume& v = volumes[i];
      // An empty name still gives a record, but its mount path "<root>/gone" is not created, so
      // the volume is listed yet cannot be reached.
      const std::string mount = v.name.empty() ? root.root() + "/gone" : mountOf(v.name);
      if (!v.name.empty()) {
        std::filesystem::create_directories(mount + "/@tmp");
      }
      json += std::string(i == 0 ? "" : ",") + "{\"type\": " + std::to_string(v.type) +
              ", \"usable\": " + std::to_string(v.usable) + ", \"path\": \"" + mount +
              "\", \"free\": " + std::to_string(v.free) +
              (v.hasTmp ? ", \"tmp\": \"" + mount + "/@tmp\"" : "") + "}";
    }
    root.writeFile("/var/run/kivo-platform/volumes.json", json + "]}");
  }
  std::string mountOf(const std::string& name) const { return root.root() + "/" + name; }

  ScratchRoot root;
  LogCapture log;
  BackupRestoreManager manager;
};

// Type comes before size: with internal volumes of 2000000 and 3000000 and another volume of
// 5000000, v2 wins as the largest internal one past the threshold. When no internal volume passes,
// the order changes: an internal 1048575 loses to another volume's 1048576 but beats 16, and an
// internal 10 loses to 16. A volume with no free space does not qualify.
TEST_F(VolumeChoiceTest, ChoosesByTypeThenFreeSpace) {
  struct Case {
    const char* name;
    std::vector<Volume> volumes;
    const char* chosen;  // null: no volume will do
  };
  const std::vector<Case> cases = {
      {"largest internal volume above the threshold",
       {{1, 1, "v1", 2000000}, {1, 1, "v2", 3000000}, {0, 1, "v3", 5000000}}, "v2"},
      {"other volume when the internal one is small",
       {{1, 1, "v1", 1048575}, {0, 1, "v2", 1048576}}, "v2"},
      {"1048575 does not pass the threshold: internal by the third rule",
       {{1, 1, "v1", 1048575}, {0, 1, "v2", 16}}, "v1"},
      {"small other volume when the internal one is smaller", {{1, 1, "v1", 10}, {0, 1, "v2", 16}}, "v2"},
      {"equal free space: the later record", {{1, 1, "v1", 3000000}, {1, 1, "v2", 3000000}}, "v2"},
      {"unusable and unreachable (not writable) volumes are skipped",
       {{1, 0, "v1", 9000000}, {1, 1, "", 9000000}, {0, 1, "v3", 20}}, "v3"},
      {"no free space anywhere", {{1, 1, "v1", 0}, {0, 1, "v2", 0}}, nullptr},
      {"no volume at all", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setVolumes(c.volumes);
    // Both lookups of a case enumerate the volumes, so the counts compared at the end must start
    // from zero here. With no volumes there are two enumerations and nothing to free, hence the 2
    // added for an empty list.
    testing_api::clearRecordedCalls();
    if (c.chosen == nullptr) {
      try {
        manager.GetVolumeTmpPath();
        ADD_FAILURE() << "a volume was chosen";
      } catch (const KIVO::IPS::IPSSystemException& e) {
        EXPECT_STREQ(e.what(), "Failed to get volume tmp path");
      }
      // The failure that GetVolumeTmpPath reports by throwing is absorbed by GetTmpFolder, which
      // answers with the plain /tmp/ folder. Its result ends in a slash; the other's does not.
      EXPECT_EQ(manager.GetTmpFolder(), root.root() + "/tmp/");
    } else {
      EXPECT_EQ(manager.GetVolumeTmpPath(), mountOf(c.chosen) + "/@tmp");
      EXPECT_EQ(manager.GetTmpFolder(), mountOf(c.chosen) + "/@tmp/");
    }
    // The list is released once whenever there was one.
    EXPECT_EQ(testing_api::recordedCalls("KIVOMountVolAllEnum").size(),
              testing_api::recordedCalls("KIVOMountVolInfoFree").size() + (c.volumes.empty() ? 2u : 0u));
  }
  EXPECT_TRUE(log.contains("Failed to find a suitable temp space"));
}

// The volume passes the size rule, but its record has no temporary folder. The failure must not
// escape GetTmpFolder, and the list must still be freed on this path: one lookup, one release.
TEST_F(VolumeChoiceTest, SharedFolderThatCannotBeHadFallsBackToTmp) {
  setVolumes({{1, 1, "v1", 9000000, false}});
  EXPECT_EQ(manager.GetTmpFolder(), root.root() + "/tmp/");
  EXPECT_TRUE(log.contains("vol temp path get failed. [" + mountOf("v1") + "]"));
  EXPECT_TRUE(log.contains("Failed to get volume tmp path"));
  EXPECT_EQ(testing_api::recordedCalls("KIVOMountVolInfoFree").size(), 1u);
}

class RestoreByKeysTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> values(const std::string& path) {
    return KIVO::IPS::Utils::FileUtils::ReadValues(root.path(path));
  }

  ScratchRoot root;
  LogCapture log;
  BackupRestoreSensor task;
};

// Four keys cover the cases: a is named and in the backup, so 0 becomes 1; b is named but missing
// there, so 5 stays and the skip is logged; c is in the backup but not named, so it is not added;
// d is in neither and stays.
TEST_F(RestoreByKeysTest, SetsOnlyTheNamedKeysThatTheBackupHas) {
  root.writeFile("/backup.conf", "a=1\nc=3\n");
  root.writeFile("/live.conf", "a=0\nb=5\nd=7\n");
  chmod(root.path("/live.conf").c_str(), 0644);
  task.RestoreByKeys(root.path("/backup.conf"), root.path("/live.conf"), {"a", "b"});
  EXPECT_EQ(values("/live.conf"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "5"}, {"d", "7"}}));
  EXPECT_EQ(log.count("key [b] not exist in [" + root.path("/backup.conf") + "], skip restore this key"), 1u);
  struct stat status {};
  ASSERT_EQ(stat(root.path("/live.conf").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // No temporary file is left beside the live one.
  for (const auto& entry : std::filesystem::directory_iterator(root.root())) {
    // rfind with position 0 is a prefix test. The trailing dot keeps live.conf itself out of it.
    EXPECT_EQ(entry.path().filename().string().rfind("live.conf.", 0), std::string::npos) << entry.path();
  }
}

// With no live file there is nothing to merge into, so c arrives too although only a is named.
TEST_F(RestoreByKeysTest, MissingLiveFileBecomesACopy) {
  root.writeFile("/backup.conf", "a=1\nc=3\n");
  task.RestoreByKeys(root.path("/backup.conf"), root.path("/live.conf"), {"a"});
  EXPECT_EQ(values("/live.conf"), (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}}));
}

TEST_F(RestoreByKeysTest, FailedWriteLeavesTheLiveFileAsItWas) {
  root.writeFile("/backup.conf", "a=1\n");
  root.writeFile("/live.conf", "a=0\n");
  testing_api::failCall("KLIBCFileSetKeyValue");
  EXPECT_THROW(task.RestoreByKeys(root.path("/backup.conf"), root.path("/live.conf"), {"a"}),
               KIVO::IPS::IPSSystemException);
  // This fixture has no teardown that clears forced failures, so it must happen here, before the
  // next test runs.
  testing_api::resetFailures();
  EXPECT_EQ(root.readFile("/live.conf"), "a=0\n");
  for (const auto& entry : std::filesystem::directory_iterator(root.root())) {
    EXPECT_EQ(entry.path().filename().string().rfind("live.conf.", 0), std::string::npos) << entry.path();
  }
}

// The channel switches validated from a work folder are the ones restored,
// even when the member changed in between; the plan serves one restore of
// that folder only, and a restore without one reads and checks the member.
class NotificationPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.path("/members"));
    root.writeFile(member, "[trojan-activity]\nenable_mail=yes\nenable_sms=no\nenable_push=yes\n");
    // Starts without a section, so switches() throws from at() if a restore wrote nothing.
    root.writeFile(Paths::kNotificationFilterConf, "");
  }
  std::map<std::string, std::string> switches() {
    return KIVO::IPS::Utils::FileUtils::ReadSectionAsMaps(root.path(Paths::kNotificationFilterConf))
        .at("trojan-activity");
  }

  ScratchRoot root;
  LogCapture log;
  const std::string member = "/members/notification_filter.conf";
  const std::map<std::string, std::string> validated = {
      {"enable_mail", "yes"}, {"enable_sms", "no"}, {"enable_push", "yes"}};
  BackupRestoreNotification task;
};

TEST_F(NotificationPlanTest, RestoreAppliesWhatValidationRead) {
  task.Validate(root.path("/members"), 2);
  // This content lacks enable_sms and enable_push. If Restore read the member again instead of
  // using the plan, it would throw here, as the second call does.
  root.writeFile(member, "[trojan-activity]\nenable_mail=no\n");
  task.Restore(root.path("/members"), 2);
  EXPECT_EQ(switches(), validated);
  // The plan was given up: the next restore reads the member, which lacks
  // two switches.
  EXPECT_THROW(task.Restore(root.path("/members"), 2), KIVO::IPS::IPSSystemException);
  EXPECT_EQ(switches(), validated);
}

TEST_F(NotificationPlanTest, PlanOfAnotherFolderIsNotApplied) {
  task.Validate(root.path("/members"), 2);
  std::filesystem::create_directories(root.path("/other"));
  root.writeFile("/other/notification_filter.conf",
                 "[trojan-activity]\nenable_mail=no\nenable_sms=yes\nenable_push=no\n");
  // The three switches are the opposite of the validated ones, so applying the plan of /members by
  // mistake would show in each of them.
  task.Restore(root.path("/other"), 2);
  EXPECT_EQ(switches(), (std::map<std::string, std::string>{
                            {"enable_mail", "no"}, {"enable_sms", "yes"}, {"enable_push", "no"}}));
}

}  // namespace
