// The storage-report, shared-folder, interface-record and notification
// stand-ins the event upkeep and notifier use: what they read from their
// state files, what they make, and what they record.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/klibc.h"
#include "platform/klibnet.h"
#include "platform/notify.h"
#include "platform/platform_testing.h"
#include "platform/share.h"
#include "platform/storage.h"
#include "tests/support/scratch_root.h"

namespace {

namespace testing_api = kivo::platform::testing;

// The call record and the forced failures sit behind free functions rather than in this fixture,
// so they would carry over from one test to the next. Each test therefore starts by clearing both.
class StorageShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_api::clearRecordedCalls();
    testing_api::resetFailures();
  }
  // Drops a failure that a test armed but did not use up, so that it cannot hit a later test.
  void TearDown() override { testing_api::resetFailures(); }

  // As a member it exists before SetUp and goes after TearDown, so each test has a state directory
  // of its own.
  kivozeb::test::ScratchRoot root;
};

TEST_F(StorageShareTest, StorageReportIsTheStateFile) {
  // The 7 is a marker: a failed read must leave the caller's value alone, which is checked after
  // the missing file and the cut-off JSON.
  Json::Value info(7);
  EXPECT_FALSE(SDK::Storage::GetExternalStorageInfo(info));
  root.writeFile("/var/run/kivo-platform/storage.json", "{\"devices\": [");
  EXPECT_FALSE(SDK::Storage::GetExternalStorageInfo(info));
  EXPECT_EQ(info, Json::Value(7));
  root.writeFile("/var/run/kivo-platform/storage.json", R"({"devices": [{"has_running_systemdb": true}]})");
  ASSERT_TRUE(SDK::Storage::GetExternalStorageInfo(info));
  EXPECT_TRUE(info["devices"][0]["has_running_systemdb"].asBool());
  // The state file is still valid here, so this failure can only come from the forced one.
  testing_api::failCall("Storage::GetExternalStorageInfo");
  EXPECT_FALSE(SDK::Storage::GetExternalStorageInfo(info));
  // Missing file, broken file, good file and forced failure make four: failed calls are recorded
  // too.
  EXPECT_EQ(testing_api::recordedCalls("Storage::GetExternalStorageInfo").size(), 4u);
}

TEST_F(StorageShareTest, SharePathsComeFromTheStateFileAndMustFit) {
  root.writeFile("/var/run/kivo-platform/shares.json", R"({"homes": "/volume1/homes", "odd": 5})");
  // "/volume1/homes" is 14 characters, 15 with its terminator, so it fits in 16 bytes.
  char buffer[16];
  EXPECT_EQ(KIVOSharePathGet("homes", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "/volume1/homes");
  // Told that it has only 8 bytes, the call must fail rather than hand back a shortened path.
  EXPECT_LT(KIVOSharePathGet("homes", buffer, 8), 0);
  // A share whose entry is not text fails just as an unlisted share does.
  EXPECT_LT(KIVOSharePathGet("odd", buffer, sizeof buffer), 0);
  EXPECT_LT(KIVOSharePathGet("other", buffer, sizeof buffer), 0);
  EXPECT_EQ(testing_api::recordedCalls("KIVOSharePathGet").back().args, std::vector<std::string>{"other"});
}

TEST_F(StorageShareTest, MkdirMakesParentsWithTheModeAndAcceptsAnExistingFolder) {
  const std::string folder = root.path("/a/b/c");
  ::umask(022);
  // Under the umask of 022 a plain mkdir with 0777 would give 0755, so the exact mode checked
  // below must be set regardless of the umask.
  ASSERT_EQ(KIVOFSMkdirP(folder.c_str(), 0, 0, -1, -1, 0777), 0);
  struct stat info;
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0777u);
  EXPECT_EQ(KIVOFSMkdirP(folder.c_str(), 0, 0, -1, -1, 0777), 0);
  root.writeFile("/a/file", "x");
  // Only an existing folder counts as success: a regular file at the path, or in place of a
  // parent, is an error.
  EXPECT_LT(KIVOFSMkdirP(root.path("/a/file").c_str(), 0, 0, -1, -1, 0777), 0);
  EXPECT_LT(KIVOFSMkdirP(root.path("/a/file/d").c_str(), 0, 0, -1, -1, 0777), 0);
  // The mode is recorded as octal text without a leading zero.
  EXPECT_EQ(testing_api::recordedCalls("KIVOFSMkdirP").front().args, (std::vector<std::string>{folder, "777"}));
}

TEST_F(StorageShareTest, InterfaceRecordsFromTheStateFileOrTheKernel) {
  KLIBNETIFINFO records[4];
  root.writeFile("/var/run/kivo-platform/interface_info.json",
                 R"({"interfaces": [{"name": "br0", "ip": "192.168.1.1", "state": 2}, {"name": "eth1"},
                                    {"name": "a", "ip": "1.1.1.1", "state": 2}, {"name": "b"}, {"name": "c"}]})");
  // The file lists five interfaces but the array holds four, so the count stops at 4 and "c" is
  // left out.
  ASSERT_EQ(KLIBNetGetInterfaceInfo(records, 4, 11), 4);
  EXPECT_STREQ(records[0].szIfName, "br0");
  EXPECT_STREQ(records[0].szIP, "192.168.1.1");
  EXPECT_EQ(records[0].state, KLIBNET_IF_STATE_CONNECTED);
  // An entry without an address or state still takes a record, with empty text and 0.
  EXPECT_STREQ(records[1].szIP, "");
  EXPECT_EQ(records[1].state, 0);
  // A broken file is an error and does not fall back to the kernel's interfaces; only a missing
  // file does.
  root.writeFile("/var/run/kivo-platform/interface_info.json", "{");
  EXPECT_LT(KLIBNetGetInterfaceInfo(records, 4, 11), 0);
  ::unlink(root.path("/var/run/kivo-platform/interface_info.json").c_str());
  // What the kernel reports depends on the machine, so the test accepts any count and checks only
  // that the loopback address is left out.
  const int count = KLIBNetGetInterfaceInfo(records, 4, 11);
  ASSERT_GE(count, 0);
  for (int i = 0; i < count; ++i) {
    EXPECT_STRNE(records[i].szIP, "127.0.0.1");
  }
  testing_api::failCall("KLIBNetGetInterfaceInfo");
  EXPECT_LT(KLIBNetGetInterfaceInfo(records, 4, 11), 0);
}

TEST_F(StorageShareTest, NotificationsRecordTheirSubstitutionsInKeyOrder) {
  PKLIBSZHASH hash = KLIBCSzHashAlloc(16);
  ASSERT_NE(hash, nullptr);
  ASSERT_GE(KLIBCSzHashSetValue(&hash, "%SIG_DESC%", "a\nb"), 0);
  ASSERT_GE(KLIBCSzHashSetValue(&hash, "FILTER_SETTING", "mail"), 0);
  ASSERT_GE(KLIBCSzHashSetValue(&hash, "%IP_SRC%", "1.2.3.4"), 0);
  testing_api::clearRecordedCalls();
  EXPECT_EQ(KIVOSysNotifySendNotificationCustomized("T", "/t/", "/f", hash, 0), 0);
  // Freed before the record is read, so the record must hold its own copies of the strings.
  KLIBCSzHashFree(hash);
  const auto calls = testing_api::recordedCalls("KIVOSysNotifySendNotificationCustomized");
  ASSERT_EQ(calls.size(), 1u);
  // The keys were set in another order. By byte value '%' comes before 'F', and "%IP_SRC%" before
  // "%SIG_DESC%"; the newline in the value is kept as it is.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"T", "/t/", "/f", "%IP_SRC%=1.2.3.4", "%SIG_DESC%=a\nb", "FILTER_SETTING=mail"}));
}

}  // namespace
