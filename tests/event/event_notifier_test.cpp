// The event notifier over fixture settings, tools and interfaces: the exact
// text of a notification with its links, channels due per minimum interval
// across batches and objects, bad events skipped while the batch goes on,
// and the router settings and tool outputs the links are built from.

#include "event/event_notifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "event/notification_settings.h"
#include "platform/platform_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"
#include "utils/time_utils.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;
namespace platform = kivo::platform::testing;

constexpr long kNow = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr char kNotifyCall[] = "KIVOSysNotifySendNotificationCustomized";
// The inner query is percent-encoded (%3D is "=", %26 is "&") so that it stays one launchParam
// value. It stops right after "cid=", and the tests append the event's cid to complete a link.
constexpr char kDetails[] =
    "/drelvan/index.cgi?launchApp=KIVO.NUV.ZEB.Application&launchParam=fn%3DKIVO.NUV.ZEB.Event.EventPanel%26cid%3D";

// A complete event that the notifier accepts; tests spoil or remove one field to see it refused.
// The timestamp is kNow as a Taipei clock shows it: 22:13:20 UTC plus 8 hours is 06:13:20 the next
// day. Priority 2 comes out as "medium", and impact 32 as the tag for a dropped event.
Json::Value makeEvent(const std::string& classtype, int impact = 32) {
  Json::Value e(Json::objectValue);
  e["sig_class_name"] = classtype;
  e["impact_flag"] = impact;
  e["sig_priority"] = 2;
  e["sig_name"] = "ET SCAN Potential SSH Scan";
  e["ip_src"] = "203.0.113.7";
  e["ip_dst"] = "192.168.1.10";
  e["timestamp"] = "2023-11-15 06:13:20";
  e["timezone"] = "Asia/Taipei";
  e["cid"] = 42;
  return e;
}

// Order matters: the notifier handles the events in turn and its log names a failed one by its
// index from 0.
Json::Value batch(std::initializer_list<Json::Value> events) {
  Json::Value list(Json::arrayValue);
  for (const Json::Value& e : events) {
    list.append(e);
  }
  return list;
}

// The notifier takes its current time from this variable, so a test can step over an interval
// without waiting. The last argument makes setenv() replace an earlier value, which lets one test
// move the clock several times.
void setNow(long now) { setenv(Utils::kNowEnv, std::to_string(now).c_str(), 1); }

// Builds a complete working router in a scratch root: settings, classtypes, zone table, interfaces
// and link tools. A test changes one of these files first and then loads a notifier, so that the
// change is what the notifier reads.
class EventNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forced failures and recorded calls are kept outside the fixture, so without these two lines
    // a test would see what the one before it left.
    platform::resetFailures();
    platform::clearRecordedCalls();
    setNow(kNow);
    // The notifier's printed line starts with the local time, which the tests compare as text. UTC
    // makes it the same on every machine; tzset() makes the C library take up the new zone.
    setenv("TZ", "UTC", 1);
    tzset();
    root.writeFile(Paths::kClassificationConfig,
                   "config classification: attempted-recon,Attempted Information Leak,2\n"
                   "config classification: trojan-activity,A Network Trojan was detected,1\n");
    settings(10);
    // Push and SMS are left out for trojan-activity on purpose: a missing switch counts as off, so
    // this classtype can only be sent by mail.
    root.writeFile(Paths::kNotificationFilterConf,
                   "[attempted-recon]\nenable_mail=yes\nenable_sms=no\nenable_push=yes\n"
                   "[trojan-activity]\nenable_mail=yes\n");
    // Gives an event in Asia/Taipei the "GMT+08:00" that follows its time in the notification.
    root.writeFile(Paths::kTzTable, "Taipei=GMT+08:00 Taipei\n");
    // With runHTTPS on, links use https and secure_admin_port, here 5001. The mixed "yes" and
    // "YES" show that case does not matter in this file.
    root.writeFile(Paths::kKivoInfoConf, "redirectHTTPS=yes\nrunHTTPS=YES\nsecure_admin_port=5001\nadmin_port=5000\n");
    root.writeFile("/var/run/kivo-platform/interface_info.json",
                   R"({"interfaces": [{"name": "br0", "ip": "192.168.1.1", "state": 2},
                                      {"name": "eth1", "ip": "169.254.10.1", "state": 2},
                                      {"name": "eth2", "ip": "0.0.0.0", "state": 2},
                                      {"name": "eth3", "ip": "10.0.0.1", "state": 1}]})");
    // The outputs are untidy on purpose. Blanks, the tab and the newline around the relay host
    // must not reach the link, and the two DDNS names, parted by two blanks, must give two links
    // with no empty one between them.
    root.installProgram(Paths::kRelayTool, "printf '  relay.example.net/abc \\t\\n'");
    root.installProgram(Paths::kDdnsTool, "printf 'home.example.org  nas.example.org\\n'");
  }
  void TearDown() override {
    // Gives later tests the real clock again, and the reset drops a failure that a test armed and
    // left in place.
    unsetenv(Utils::kNowEnv);
    platform::resetFailures();
  }

  // Gives all three channels the same interval, in minutes: 10 here means 600 seconds in the
  // tests' clock. Call it before load(), which is when the notifier reads the file.
  void settings(int interval, const char* enabled = "yes") {
    const std::string minutes = std::to_string(interval);
    root.writeFile(Paths::kNotificationConf, std::string("enable_notification=") + enabled +
                                                 "\nsubject_prefix=[Router]\nmin_interval_mail=" + minutes +
                                                 "\nmin_interval_sms=" + minutes + "\nmin_interval_push=" + minutes +
                                                 "\n");
  }

  // A notifier with the settings loaded (its printout swallowed).
  void load(EventNotifier& notifier) {
    testing::internal::CaptureStdout();
    const bool ok = notifier.readNotificationConfig();
    testing::internal::GetCapturedStdout();
    // Checked after the capture has ended, so a failure cannot leave stdout captured. A fatal
    // assertion in a helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(ok);
  }

  // Returns sendNotify()'s own result, which is also true when no channel was due, so tests count
  // the notifications separately.
  bool send(EventNotifier& notifier, const Json::Value& events) {
    testing::internal::CaptureStdout();
    const bool ok = notifier.sendNotify(events);
    testing::internal::GetCapturedStdout();
    return ok;
  }

  // Reads the file through an object of its own, so it shows what was really saved and not what a
  // notifier holds in memory.
  std::map<std::string, NotificationInfo> savedTimes() {
    std::map<std::string, NotificationInfo> info;
    NotificationInfoFile file;
    EXPECT_TRUE(file.get(info));
    return info;
  }

  size_t notifications() { return platform::recordedCalls(kNotifyCall).size(); }

  ScratchRoot root;
};

TEST_F(EventNotifierTest, OneEventCarriesItsTextLinksAndDueChannels) {
  EventNotifier notifier;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(notifier.readNotificationConfig());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "enable_notification=1\nsubject_prefix=[Router]\nmin_interval_mail=10\nmin_interval_sms=10\n"
            "min_interval_push=10\n");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(notifier.sendNotify(batch({makeEvent("attempted-recon")})));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "2023-11-14 22:13:20:[[Router]][Attempted Information Leak][ET SCAN Potential SSH Scan][medium]"
            "[203.0.113.7][192.168.1.10][2023-11-15 06:13:20][mail,mobile]\n");

  const std::vector<platform::Call> calls = platform::recordedCalls(kNotifyCall);
  ASSERT_EQ(calls.size(), 1u);
  std::string links;
  // The links come in a fixed order: the interface address, the relay host, then the DDNS names as
  // the tool printed them. The relay host keeps its path and gets no port; the others get 5001.
  for (const char* base : {"https://192.168.1.1:5001", "https://relay.example.net/abc",
                           "https://home.example.org:5001", "https://nas.example.org:5001"}) {
    links += std::string(base) + kDetails + "42\n\n";
  }
  // The whole argument list is compared, order included: tag, text directory and filter file, then
  // the %...% pairs sorted by name, then the channels. The push channel is called "mobile" here.
  const std::vector<std::string> expected = {
      "OrmsgardNetworkEventDropped",
      root.path("/var/packages/Ormsgard/target/ui/texts/"),
      root.path("/usr/kivo/etc/notification/notification_filter.settings"),
      "%EVENT_DETAILS_LINK%=" + links,
      "%IP_DST%=192.168.1.10",
      "%IP_SRC%=203.0.113.7",
      "%SEVERITY%=medium",
      "%SIG_CLASS_NAME%=Attempted Information Leak",
      "%SIG_DESC%=ET SCAN Potential SSH Scan",
      "%SUBJECT_PREFIX%=[Router]",
      "%TIMESTAMP%=2023-11-15 06:13:20 GMT+08:00",
      "FILTER_SETTING=mail,mobile",
  };
  EXPECT_EQ(calls[0].args, expected);

  // Only the channels that were used get the time. SMS is switched off for this classtype and
  // stays 0, and the classtype without an event is in the file with zeros.
  const auto times = savedTimes();
  EXPECT_EQ(times.at("attempted-recon").last_mail, kNow);
  EXPECT_EQ(times.at("attempted-recon").last_sms, 0);
  EXPECT_EQ(times.at("attempted-recon").last_push, kNow);
  EXPECT_EQ(times.at("trojan-activity").last_mail, 0);
}

TEST_F(EventNotifierTest, WithTheSwitchOffNothingIsSentEvenForBadEvents) {
  settings(10, "no");
  EventNotifier notifier;
  load(notifier);
  // An unknown classtype and a bare number would each make the batch fail if they were looked at.
  // The true result shows that the switch is tested before any event, and no times file is created
  // either.
  EXPECT_TRUE(send(notifier, batch({makeEvent("made-up"), Json::Value(5), makeEvent("attempted-recon")})));
  EXPECT_EQ(notifications(), 0u);
  EXPECT_FALSE(root.exists(Paths::kNotificationInfo));
}

TEST_F(EventNotifierTest, AChannelSendsOncePerMinimumIntervalAcrossBatchesAndObjects) {
  EventNotifier notifier;
  load(notifier);
  // The first event uses up both of its channels, so the second has none due. That is no failure:
  // the batch still succeeds, with one notification.
  EXPECT_TRUE(send(notifier, batch({makeEvent("attempted-recon"), makeEvent("attempted-recon")})));
  EXPECT_EQ(notifications(), 1u);

  // The steps build on each other. After 599 seconds the 600 are not over; at exactly 600 the
  // second notification goes out and the wait starts again. At 1199 only 599 have passed since
  // then, at 1200 the full 600. The fresh objects can know of the send at 600 only from the saved
  // file.
  const struct {
    long after;
    bool freshObject;
    size_t total;
  } steps[] = {{599, false, 1}, {600, false, 2}, {1199, true, 2}, {1200, true, 3}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.after);
    setNow(kNow + step.after);
    if (step.freshObject) {
      EventNotifier fresh;
      load(fresh);
      EXPECT_TRUE(send(fresh, batch({makeEvent("attempted-recon")})));
    } else {
      EXPECT_TRUE(send(notifier, batch({makeEvent("attempted-recon")})));
    }
    EXPECT_EQ(notifications(), step.total);
  }
}

TEST_F(EventNotifierTest, ZeroAndNegativeIntervalsSendEveryEvent) {
  for (const int interval : {0, -5}) {
    SCOPED_TRACE(interval);
    platform::clearRecordedCalls();
    // Clears the times the previous round saved, so that each interval is tested from the same
    // start.
    root.writeFile(Paths::kNotificationInfo, "");
    settings(interval);
    EventNotifier notifier;
    load(notifier);
    EXPECT_TRUE(send(notifier, batch({makeEvent("attempted-recon"), makeEvent("attempted-recon"),
                                      makeEvent("trojan-activity")})));
    EXPECT_EQ(notifications(), 3u);
  }
}

// A stored last-sent time after now (near the 64-bit maximum from a
// damaged file, or a clock set back) cannot be right: it counts as never
// sent, so no stored value can silence a channel. Times up to now count as
// they are.
TEST_F(EventNotifierTest, ALastSentTimeAfterNowCountsAsNeverSent) {
  // The interval is 600 seconds, so a mail sent 600 seconds ago is due again and one sent 599
  // seconds ago is not. The smallest 64-bit value is here because a plain "now minus last" would
  // overflow on it.
  const struct {
    std::string lastMail;
    size_t sent;
  } cases[] = {
      {std::to_string(kNow - 600), 1},
      {std::to_string(kNow - 599), 0},
      {std::to_string(kNow), 0},
      {"0", 1},
      {"-9223372036854775808", 1},
      {std::to_string(kNow + 60), 1},
      {"9223372036854775000", 1},
      {"9223372036854775807", 1},
      {"99999999999999999999", 1},  // read as the largest value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastMail);
    platform::clearRecordedCalls();
    // The push channel was just used, so only mail can make a notification.
    root.writeFile(Paths::kNotificationInfo, "[attempted-recon]\nlast_mail=" + c.lastMail + "\nlast_sms=" +
                                                 std::to_string(kNow) + "\nlast_push=" + std::to_string(kNow) + "\n");
    EventNotifier notifier;
    load(notifier);
    EXPECT_TRUE(send(notifier, batch({makeEvent("attempted-recon")})));
    EXPECT_EQ(notifications(), c.sent);
  }
}

// The good events stand first and last, with the bad ones between them. The last one being sent
// proves that the batch went on, and its saved time proves that the times are written although
// sendNotify() returns false.
TEST_F(EventNotifierTest, ABadEventIsSkippedAndTheTimesOfWhatWasSentAreSaved) {
  Json::Value wrongType = makeEvent("trojan-activity");
  wrongType["sig_name"] = Json::Value(Json::objectValue);
  Json::Value noPriority = makeEvent("trojan-activity");
  noPriority.removeMember("sig_priority");
  Json::Value noClass = makeEvent("trojan-activity");
  noClass.removeMember("sig_class_name");
  EventNotifier notifier;
  load(notifier);
  LogCapture log;
  EXPECT_FALSE(send(notifier, batch({makeEvent("attempted-recon"), makeEvent("made-up"), wrongType, noPriority,
                                     noClass, Json::Value("text"), makeEvent(""), makeEvent("trojan-activity")})));
  EXPECT_EQ(notifier.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  const std::vector<platform::Call> calls = platform::recordedCalls(kNotifyCall);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args.back(), "FILTER_SETTING=mail");
  EXPECT_TRUE(log.contains("class name not found [made-up]"));
  EXPECT_TRUE(log.contains("no priority in event"));
  EXPECT_TRUE(log.contains("no class name in event"));
  // These are positions in the batch, from the made-up classtype at 1 to the bare text at 5.
  for (const int index : {1, 2, 3, 4, 5}) {
    EXPECT_TRUE(log.contains("Failed to send notify [" + std::to_string(index) + "]")) << index;
  }
  const auto times = savedTimes();
  EXPECT_EQ(times.at("attempted-recon").last_mail, kNow);
  EXPECT_EQ(times.at("trojan-activity").last_mail, kNow);
}

TEST_F(EventNotifierTest, TheTagFollowsTheImpact) {
  // Without an interval no case can use up the channels of the next one.
  settings(0);
  // The impact must be a number: the text "32" is refused, not converted. A null entry stands for
  // an event without the field, which the loop removes.
  const struct {
    Json::Value impact;
    bool sent;
    const char* tag;
  } cases[] = {{Json::Value(0), true, "OrmsgardNetworkEventDetected"},
               {Json::Value(32), true, "OrmsgardNetworkEventDropped"},
               {Json::Value(1), true, "OrmsgardNetworkEventDetected"},
               {Json::Value("32"), false, ""},
               {Json::Value(), false, ""}};
  EventNotifier notifier;
  load(notifier);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.impact.toStyledString());
    platform::clearRecordedCalls();
    Json::Value e = makeEvent("attempted-recon");
    if (c.impact.isNull()) {
      e.removeMember("impact_flag");
    } else {
      e["impact_flag"] = c.impact;
    }
    LogCapture log;
    EXPECT_EQ(send(notifier, batch({e})), c.sent);
    const auto calls = platform::recordedCalls(kNotifyCall);
    ASSERT_EQ(calls.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(calls[0].args[0], c.tag);
    } else {
      EXPECT_TRUE(log.contains("no impact_flag in event"));
    }
  }
  EXPECT_EQ(notifier.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
}

TEST_F(EventNotifierTest, LinksFollowTheRouterSettingsAndTheToolOutputs) {
  struct Case {
    const char* name;
    std::string info;
    std::string relay;
    std::string ddns;
    std::vector<std::string> links;
  };
  // Without https the port is admin_port, even if redirectHTTPS is on. A missing port falls back
  // to 5000, also under https. A relay answer with blanks inside is a message and not a host, so
  // it gives no link. A tool that exits with an error gives none either, whatever it printed.
  const std::vector<Case> cases = {
      {"redirect without https", "redirectHTTPS=yes\nrunHTTPS=no\nsecure_admin_port=5001\nadmin_port=8080\n",
       "echo https-host", "printf 'a b'",
       {"http://192.168.1.1:8080", "http://https-host", "http://a:8080", "http://b:8080"}},
      {"no settings file", "", "echo 'not registered yet'", "printf 'solo\\n\\n'",
       {"http://192.168.1.1:5000", "http://solo:5000"}},
      {"failing tools", "redirectHTTPS=Yes\nrunHTTPS=yes\n", "echo relay.example.net; exit 1",
       "echo nas.example.org; exit 2", {"https://192.168.1.1:5000"}},
      {"silent relay, blank DDNS", "", "true", "printf '  \\n'", {"http://192.168.1.1:5000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.info.empty()) {
      // SetUp() has written this file, so a case without settings must remove it.
      std::remove(root.path(Paths::kKivoInfoConf).c_str());
    } else {
      root.writeFile(Paths::kKivoInfoConf, c.info);
    }
    root.installProgram(Paths::kRelayTool, c.relay);
    root.installProgram(Paths::kDdnsTool, c.ddns);
    EventNotifier notifier;
    // The notifier has loaded no settings here: host links depend on the router's files and tools
    // alone.
    EXPECT_EQ(notifier.GetHostLinks(), c.links);
  }
  // The last case left a DDNS tool that prints only blanks. With the relay tool and the interface
  // list gone too, there is no host to build a link from, and the call reports -1.
  std::remove(root.path(Paths::kRelayTool).c_str());
  std::remove(root.path("/var/run/kivo-platform/interface_info.json").c_str());
  EventNotifier notifier;
  std::string url;
  EXPECT_EQ(notifier.GetTarvelUrl(url), -1);
}

// A refused send gives false but sets no error code, unlike a bad event, so callers must look at
// the result and not only at isError(). The channels are not marked as used, so the next event can
// try them again.
TEST_F(EventNotifierTest, ARefusedNotificationFailsWithoutCodeAndKeepsTheChannelDue) {
  EventNotifier notifier;
  load(notifier);
  platform::failCall(kNotifyCall);
  LogCapture log;
  EXPECT_FALSE(send(notifier, batch({makeEvent("attempted-recon")})));
  EXPECT_FALSE(notifier.isError());
  EXPECT_TRUE(log.contains("Failed to send notify from " + root.path(Paths::kUiTextDir)));
  std::string channels;
  EXPECT_TRUE(notifier.getFilterSetting("attempted-recon", channels));
  EXPECT_EQ(channels, "mail,mobile");
}

TEST_F(EventNotifierTest, UnreadableSettingsOrZoneFail) {
  EventNotifier notifier;
  load(notifier);
  Json::Value unknownZone = makeEvent("attempted-recon");
  unknownZone["timezone"] = "Mars/Olympus";
  LogCapture log;
  EXPECT_FALSE(send(notifier, batch({unknownZone})));
  EXPECT_TRUE(log.contains("Failed to generate display time: "));

  // The log capture above is still active and also receives the second notifier's message.
  std::remove(root.path(Paths::kClassificationConfig).c_str());
  EventNotifier missingList;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(missingList.readNotificationConfig());
  // The settings are printed only once everything has been read, so a failed load prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(missingList.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("Failed to get notification filter config"));
}

TEST_F(EventNotifierTest, DelspaceTrimsBlanksOnly) {
  EventNotifier notifier;
  // Only the space character is trimmed, and only at the ends. In the second case the text ends in
  // a newline, so the space before it stays. A text of spaces alone comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"}, {"\tx \n", "\tx \n"}, {"   ", "   "}, {"", ""}, {"x", "x"}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(notifier.delspace(in), out) << in;
  }
}

}  // namespace
