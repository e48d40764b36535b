// The notifier's start: it needs the database up and its settings readable.

#include "event/event_notifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;

TEST(EventNotifierInitTest, NeedsTheDatabaseAndTheSettings) {
  kivozeb::test::recreateDatabase();
  kivozeb::test::ScratchRoot root;
  root.writeFile(Paths::kClassificationConfig, "config classification: attempted-recon,Attempted Information Leak,2\n");
  {
    EventNotifier notifier;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(notifier.init());
    // The test writes no kNotificationConf, so these are the values init() ends up with when that
    // file is absent.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "enable_notification=0\nsubject_prefix=[Ormsgard]\nmin_interval_mail=10\nmin_interval_sms=10\n"
              "min_interval_push=10\n");
  }
  {
    // With the database still up, taking away the classification list leaves the settings as the
    // only reason for init() to fail.
    std::remove(root.path(Paths::kClassificationConfig).c_str());
    EventNotifier notifier;
    LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(notifier.init());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("Failed to read notify info"));
  }
  // Copied into a string because setenv() may invalidate the pointer getenv() returned. An empty
  // copy stands for a variable that was not set.
  const std::string port = std::getenv("PGPORT") != nullptr ? std::getenv("PGPORT") : "";
  setenv("PGPORT", "1", 1);
  EventNotifier notifier;
  LogCapture log;
  // The result is kept and checked only after PGPORT is back, so later tests in this process
  // connect as before.
  const bool started = notifier.init();
  if (port.empty()) {
    unsetenv("PGPORT");
  } else {
    setenv("PGPORT", port.c_str(), 1);
  }
  EXPECT_FALSE(started);
  EXPECT_TRUE(log.contains("Failed to connect database"));
}

}  // namespace
