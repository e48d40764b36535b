/*
 * Checks what a notification request hands to the platform library and what the caller learns when
 * the library refuses it. The tests read the library's own record of its calls and can make a
 * named call fail. Both the record and the forced failures live outside the fixture, which clears
 * the one before a test and the other after it.
 */
#include "utils/notify_utils.h"

#include <gtest/gtest.h>

#include "platform/platform_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"

namespace {

using KIVO::IPS::Utils::NotifyUtils;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;
namespace platform = kivo::platform::testing;

constexpr char kNotifyCall[] = "KIVOSysNotifySendNotificationCustomized";

class NotifyUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::clearRecordedCalls(); }
  void TearDown() override { platform::resetFailures(); }
};

TEST_F(NotifyUtilsTest, HandsTagWithPackageTextsAndFilterSettings) {
  ScratchRoot root;
  for (const std::string tag : {"IPSDatabaseCorrupted", "IPSEventExportDone"}) {
    // Cleared for every tag, so that the count of one below belongs to this send alone.
    platform::clearRecordedCalls();
    LogCapture log;
    EXPECT_TRUE(NotifyUtils::sendNotify(tag));
    EXPECT_TRUE(log.lines().empty());
    const std::vector<platform::Call> calls = platform::recordedCalls(kNotifyCall);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_GE(calls[0].args.size(), 3u);
    EXPECT_EQ(calls[0].args[0], tag);
    EXPECT_EQ(calls[0].args[1], root.path("/var/packages/Ormsgard/target/ui/texts/"));
    EXPECT_EQ(calls[0].args[2], root.path("/usr/kivo/etc/notification/notification_filter.settings"));
  }
}

TEST_F(NotifyUtilsTest, RefusedNotificationIsLoggedAndReported) {
  ScratchRoot root;
  platform::failCall(kNotifyCall);
  LogCapture log;
  EXPECT_FALSE(NotifyUtils::sendNotify("IPSDatabaseCorrupted"));
  EXPECT_TRUE(log.contains("Failed to Send notification [IPSDatabaseCorrupted]."));
  // A forced failure is used up by the call it hits, so the same tag goes through again without a
  // reset.
  EXPECT_TRUE(NotifyUtils::sendNotify("IPSDatabaseCorrupted"));
}

}  // namespace
