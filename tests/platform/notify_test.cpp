/*
 * Sends notification requests and checks the answer to each and what it leaves in the call record.
 * Normally the answer is 0; a forced failure makes one call answer nonzero, but that call is
 * recorded all the same. The record and the pending failures belong to the process, so they are
 * cleared before each test.
 */
#include "platform/notify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform_testing.h"

namespace {

namespace testing_api = kivo::platform::testing;
// The name is the key for both failCall and recordedCalls, so it must be exactly the one the
// function records itself under.
constexpr char kFunction[] = "KIVOSysNotifySendNotificationCustomized";

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_api::clearRecordedCalls();
    testing_api::resetFailures();
  }
  void TearDown() override { testing_api::resetFailures(); }
};

TEST_F(NotifyTest, RecordsEachRequestAndAcceptsIt) {
  struct Case {
    const char* tag;
    const char* folder;
    const char* filter;
    int result;
    std::vector<std::string> recorded;
  };
  // Null strings are recorded as empty ones, so each argument keeps its place. The last two
  // arguments of the call are not in the record.
  const Case cases[] = {
      {"KivoZebExport", "/texts/", "/filter.settings", 0, {"KivoZebExport", "/texts/", "/filter.settings"}},
      {"T", nullptr, nullptr, 0, {"T", "", ""}},
      {nullptr, "/texts/", "/f", 0, {"", "/texts/", "/f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag != nullptr ? c.tag : "(null)");
    // Cleared for each case, so that the count of 1 below is for this call alone.
    testing_api::clearRecordedCalls();
    EXPECT_EQ(KIVOSysNotifySendNotificationCustomized(c.tag, c.folder, c.filter, nullptr, 0), c.result);
    const auto calls = testing_api::recordedCalls(kFunction);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, c.recorded);
  }
}

TEST_F(NotifyTest, ForcedFailureRefusesOnceButStillRecords) {
  testing_api::failCall(kFunction);
  EXPECT_NE(KIVOSysNotifySendNotificationCustomized("T", "/t/", "/f", nullptr, 0), 0);
  EXPECT_EQ(KIVOSysNotifySendNotificationCustomized("T", "/t/", "/f", nullptr, 0), 0);
  EXPECT_EQ(testing_api::recordedCalls(kFunction).size(), 2u);
}

}  // namespace
