// The per-classtype notification files: every classtype of the
// classification list read with its switches or last-sent times, sections
// rewritten with their other keys kept, names that are no classtype refused,
// and each failing system call reported.

#include "event/notification_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/file_utils.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;
namespace platform = kivo::platform::testing;

// Has one of each special line: a comment to be skipped, a priority of 4, which is read as 3, and
// a classtype listed twice. That leaves three classtypes.
constexpr char kClassification[] =
    "# config classification:shortname,short description,priority\n"
    "config classification: trojan-activity,A Network Trojan was detected,1\n"
    "config classification: bad-unknown,Potentially Bad Traffic,2\n"
    "config classification: misc-activity,Misc activity,4\n"
    "config classification: trojan-activity,Listed again,3\n";

// Only the classification list is written here, because both classes take their classtypes from
// it. The filter and times files do not exist until a test writes them or set() does.
class NotificationSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::resetFailures();
    root.writeFile(Paths::kClassificationConfig, kClassification);
  }
  void TearDown() override { platform::resetFailures(); }

  // The raw text, for tests that need to show a file unchanged or its exact layout.
  std::string filterFile() const { return root.readFile(Paths::kNotificationFilterConf); }
  std::string infoFile() const { return root.readFile(Paths::kNotificationInfo); }

  ScratchRoot root;
};

// Sets the switches only. Description and priority come from the classification list, and set()
// does not write them to the filter file.
NotificationFilterInfo switches(bool mail, bool sms, bool push) {
  NotificationFilterInfo info;
  info.enable_mail = mail;
  info.enable_sms = sms;
  info.enable_push = push;
  return info;
}

NotificationInfo times(int64_t mail, int64_t sms, int64_t push) {
  NotificationInfo info;
  info.last_mail = mail;
  info.last_sms = sms;
  info.last_push = push;
  return info;
}

TEST_F(NotificationSettingsTest, WithoutAFileEveryClasstypeIsOff) {
  NotificationFilterConfig config;
  std::map<std::string, NotificationFilterInfo> filters;
  ASSERT_TRUE(config.get(filters));
  // The three classtypes of the list plus "others", which is added although the list does not have
  // it.
  ASSERT_EQ(filters.size(), 4u);
  const struct {
    const char* name;
    int priority;
    const char* description;
  } expected[] = {{"others", 3, "Others"},
                  {"trojan-activity", 1, "A Network Trojan was detected"},
                  {"bad-unknown", 2, "Potentially Bad Traffic"},
                  {"misc-activity", 3, "Misc activity"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(filters.count(e.name), 1u);
    const NotificationFilterInfo& info = filters.at(e.name);
    EXPECT_EQ(info.priority, e.priority);
    EXPECT_EQ(info.description, e.description);
    EXPECT_FALSE(info.enable_mail || info.enable_sms || info.enable_push);
  }
  // Reading must not create the file.
  EXPECT_FALSE(root.exists(Paths::kNotificationFilterConf));

  NotificationInfoFile file;
  std::map<std::string, NotificationInfo> info;
  ASSERT_TRUE(file.get(info));
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info.at("others").last_mail + info.at("others").last_sms + info.at("others").last_push, 0);
}

TEST_F(NotificationSettingsTest, ASwitchIsOnWhenItsValueBeginsWithYes) {
  // The test is an exact prefix: "yesss" is on, while "Yes" and " yes" with a leading blank are
  // off, so neither case nor blanks are evened out. bad-unknown has no enable_push at all, which
  // also counts as off.
  root.writeFile(Paths::kNotificationFilterConf,
                 "[trojan-activity]\nenable_mail=yes\nenable_sms=Yes\nenable_push=yesss\n"
                 "[bad-unknown]\nenable_mail=no\nenable_sms= yes\n"
                 "[not-a-classtype]\nenable_mail=yes\nenable_sms=yes\nenable_push=yes\n");
  std::map<std::string, NotificationFilterInfo> filters;
  ASSERT_TRUE(NotificationFilterConfig().get(filters));
  const NotificationFilterInfo& trojan = filters.at("trojan-activity");
  EXPECT_TRUE(trojan.enable_mail);
  EXPECT_FALSE(trojan.enable_sms);
  EXPECT_TRUE(trojan.enable_push);
  const NotificationFilterInfo& bad = filters.at("bad-unknown");
  EXPECT_FALSE(bad.enable_mail || bad.enable_sms || bad.enable_push);
  // A section for a name the classification list lacks is never read, and a
  // classtype listed twice keeps its first entry.
  EXPECT_EQ(filters.count("not-a-classtype"), 0u);
  EXPECT_EQ(filters.at("trojan-activity").description, "A Network Trojan was detected");
  EXPECT_EQ(filters.at("trojan-activity").priority, 1);
}

TEST_F(NotificationSettingsTest, TimesReadLikeStrtoll) {
  // Digits count up to the first other character, so "1700000000x" is 1700000000. Text without
  // digits gives 0, as does a key that is missing, and a sign is kept.
  root.writeFile(Paths::kNotificationInfo,
                 "[trojan-activity]\nlast_mail=1700000000x\nlast_sms=-5\n[others]\nlast_push=abc\n");
  std::map<std::string, NotificationInfo> info;
  ASSERT_TRUE(NotificationInfoFile().get(info));
  EXPECT_EQ(info.at("trojan-activity").last_mail, 1700000000);
  EXPECT_EQ(info.at("trojan-activity").last_sms, -5);
  EXPECT_EQ(info.at("trojan-activity").last_push, 0);
  EXPECT_EQ(info.at("others").last_push, 0);
}

TEST_F(NotificationSettingsTest, SetReplacesTheSwitchesKeepsOtherKeysAndAppendsNewSections) {
  root.writeFile(Paths::kNotificationFilterConf,
                 "[trojan-activity]\nenable_mail=no\nowner_note=keep me\n[bad-unknown]\nenable_sms=yes\n");
  NotificationFilterConfig config;
  // One section exists and one is new, so both ways of writing are taken. The new values are
  // merged into the existing section, which keeps owner_note. The new section gets all three
  // switches, those that are off included.
  ASSERT_TRUE(config.set({{"trojan-activity", switches(true, false, true)}, {"misc-activity", switches(false, true, false)}}));
  const auto sections = Utils::FileUtils::ReadSectionAsMaps(root.path(Paths::kNotificationFilterConf));
  EXPECT_EQ(sections.at("trojan-activity"),
            (std::map<std::string, std::string>{
                {"enable_mail", "yes"}, {"enable_push", "yes"}, {"enable_sms", "no"}, {"owner_note", "keep me"}}));
  // This section is not in the map passed to set(), so it keeps its single key and does not gain
  // the others.
  EXPECT_EQ(sections.at("bad-unknown"), (std::map<std::string, std::string>{{"enable_sms", "yes"}}));
  EXPECT_EQ(sections.at("misc-activity"),
            (std::map<std::string, std::string>{{"enable_mail", "no"}, {"enable_push", "no"}, {"enable_sms", "yes"}}));

  std::map<std::string, NotificationFilterInfo> back;
  ASSERT_TRUE(config.get(back));
  EXPECT_TRUE(back.at("trojan-activity").enable_mail && back.at("trojan-activity").enable_push);
  EXPECT_FALSE(back.at("trojan-activity").enable_sms);
  EXPECT_TRUE(back.at("misc-activity").enable_sms);
  EXPECT_TRUE(back.at("bad-unknown").enable_sms);
}

TEST_F(NotificationSettingsTest, TimesRoundTripThroughTheSectionReader) {
  NotificationInfoFile file;
  // 4102444800 is more than a signed 32-bit number can hold (2147483647), so it comes back whole
  // only if the times stay 64-bit all the way through the file.
  ASSERT_TRUE(file.set({{"others", times(1, 2, 3)}, {"trojan-activity", times(-1700000000, 0, 4102444800)}}));
  const auto sections = Utils::FileUtils::ReadSectionAsMaps(root.path(Paths::kNotificationInfo));
  EXPECT_EQ(sections.at("trojan-activity"),
            (std::map<std::string, std::string>{
                {"last_mail", "-1700000000"}, {"last_push", "4102444800"}, {"last_sms", "0"}}));
  std::map<std::string, NotificationInfo> back;
  ASSERT_TRUE(file.get(back));
  EXPECT_EQ(back.at("trojan-activity").last_mail, -1700000000);
  EXPECT_EQ(back.at("trojan-activity").last_push, 4102444800);
  EXPECT_EQ(back.at("others").last_sms, 2);
  // set() wrote no section for this classtype; get() still lists it, with zero times.
  EXPECT_EQ(back.at("bad-unknown").last_mail, 0);
}

// An empty map is a success and not an error, and must not leave an empty file behind.
TEST_F(NotificationSettingsTest, EmptyMapWritesNothing) {
  EXPECT_TRUE(NotificationFilterConfig().set({}));
  EXPECT_TRUE(NotificationInfoFile().set({}));
  EXPECT_FALSE(root.exists(Paths::kNotificationFilterConf));
  EXPECT_FALSE(root.exists(Paths::kNotificationInfo));
}

TEST_F(NotificationSettingsTest, NamesThatCouldNotBeAClasstypeAreRefusedBeforeAnyWrite) {
  const std::string before = "[others]\nenable_mail=yes\n";
  root.writeFile(Paths::kNotificationFilterConf, before);
  root.writeFile(Paths::kNotificationInfo, before);
  // The first name would close its section header early and open a second [others] section,
  // overwriting settings under another name. The rest try a blank, a carriage return, dots alone,
  // no text and a slash.
  for (const std::string name : {"evil]\n[others", "two words", "line\rend", "..", "", "a/b"}) {
    SCOPED_TRACE(name);
    LogCapture log;
    NotificationFilterConfig config;
    // The good entry sorts first: nothing of the map is written.
    EXPECT_FALSE(config.set({{"aaa", switches(true, true, true)}, {name, switches(true, true, true)}}));
    EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    NotificationInfoFile info;
    EXPECT_FALSE(info.set({{"aaa", times(1, 1, 1)}, {name, times(1, 1, 1)}}));
    EXPECT_EQ(info.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    // One message from each of the two set() calls.
    EXPECT_EQ(log.count("Invalid classtype name"), 2u);
  }
  // Compared after all the names, so a write by any one of the refused calls would show.
  EXPECT_EQ(filterFile(), before);
  EXPECT_EQ(infoFile(), before);
}

TEST_F(NotificationSettingsTest, MissingClassificationListFailsAndLeavesTheMapAlone) {
  std::remove(root.path(Paths::kClassificationConfig).c_str());
  // The map starts with an entry of its own so that the test can tell "left alone" from "emptied":
  // a failed get() must not cost the caller what it already had.
  std::map<std::string, NotificationFilterInfo> filters{{"kept", switches(true, false, false)}};
  LogCapture log;
  NotificationFilterConfig config;
  EXPECT_FALSE(config.get(filters));
  EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  // The words are matched exactly as they are logged, spelling included, so the message and this
  // line have to change together.
  EXPECT_TRUE(log.contains("Faild to read classification file and get the information"));
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_TRUE(filters.at("kept").enable_mail);
}

TEST_F(NotificationSettingsTest, FailingSystemCallsAreReported) {
  root.writeFile(Paths::kNotificationFilterConf, "[others]\nenable_mail=yes\n");
  struct Case {
    const char* call;
    bool reading;
    const char* logged;
  };
  // The same call can fail while reading or while writing, and each way logs its own text; the
  // flag picks which is run. Writing uses bad-unknown, which the file lacks, so that it is added
  // as a new section. The log shows the switch as [1], although the file would hold "yes".
  const Case cases[] = {
      {"KLIBCSzHashAlloc", true, "Failed to allocate memory"},
      {"KLIBCFileGetSection", true, "Failed to get section [others] in ["},
      {"KLIBCSzHashAlloc", false, "Failed to alloc memory"},
      {"KLIBCFileGetSection", false, "Failed to get section [bad-unknown] in ["},
      {"KLIBCSzHashSetValue", false, "Failed to set hash key [enable_mail] with value [1]"},
      {"KLIBCFileAddSection", false, "Failed to add section in file ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    LogCapture log;
    platform::failCall(c.call);
    NotificationFilterConfig config;
    std::map<std::string, NotificationFilterInfo> filters;
    const bool ok = c.reading ? config.get(filters)
                              : config.set({{"bad-unknown", switches(true, false, false)}});
    // Taken back before the checks and the next case, so that each case has just its own call
    // failing.
    platform::resetFailures();
    EXPECT_FALSE(ok);
    EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains(c.logged));
  }
  // None of the failed writes has changed the file, not even the one that got as far as adding the
  // section.
  EXPECT_EQ(filterFile(), "[others]\nenable_mail=yes\n");

  // Replacing an existing section fails on its own text; the section written
  // before the failure stays.
  LogCapture log;
  platform::failCall("KLIBCFileSetSection");
  NotificationInfoFile info;
  root.writeFile(Paths::kNotificationInfo, "[trojan-activity]\nlast_mail=1\n");
  // The map is walked in sorted order: bad-unknown is new and is added, then trojan-activity
  // exists and its replacement fails. So set() is not all or nothing once writing has begun, and a
  // caller that gets false may find part of its map in the file.
  EXPECT_FALSE(info.set({{"bad-unknown", times(5, 5, 5)}, {"trojan-activity", times(9, 9, 9)}}));
  EXPECT_TRUE(log.contains("Failed to set section in file ["));
  EXPECT_EQ(infoFile(), "[trojan-activity]\nlast_mail=1\n[bad-unknown]\nlast_mail=5\nlast_push=5\nlast_sms=5\n");

  // The time's text in the log of a failed key.
  LogCapture timeLog;
  // last_mail is the first key put in the hash, so the failure names it and the section is never
  // written.
  platform::failCall("KLIBCSzHashSetValue");
  EXPECT_FALSE(info.set({{"others", times(1700000000, 0, 0)}}));
  EXPECT_TRUE(timeLog.contains("Failed to set hash key [last_mail] with value [1700000000]"));
}

}  // namespace
