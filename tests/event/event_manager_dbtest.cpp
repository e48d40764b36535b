// Event upkeep against the shipped schema and the platform stand-ins: MACs
// and signature names filled in (a bad event is skipped, the batch goes
// on), the tables emptied, and the CSV export into the share folder with
// its notification, retries, refusals and the files it leaves.

#include "event/event_manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device_list.h"
#include "platform/platform_testing.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "tests/support/signature_world.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/time_utils.h"

namespace {

using namespace KIVO::IPS;
using KIVO::IPS::Event::EventManager;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::ScratchRoot;
namespace platform = kivo::platform::testing;

// This is 2023-11-14 22:13:20 in UTC, the time that exportName spells out.
constexpr long kNow = 1700000000;
constexpr char kNotifyCall[] = "KIVOSysNotifySendNotificationCustomized";
constexpr char kSuccessTag[] = "OrmsgardExportEventLogSuccess";
constexpr char kFailedTag[] = "OrmsgardExportEventLogFailed";
constexpr char kFolderFailure[] = "Failed to locate a valid folder for exporting events";

// The name is dollar-quoted so that quotes and backslashes reach the table unchanged. The MACs
// default to empty, the state that updateEventMac treats as still to be filled.
void addEvent(int cid, const std::string& name, const std::string& macSrc = "", const std::string& macDst = "",
              int sigSid = 2000000, int sigRev = 1) {
  queryValue("INSERT INTO event (sid, cid, sig_sid, sig_rev, sig_class_id, sig_name, timestamp, ts_epoch, mac_src, "
             "mac_dst) VALUES (1, " + std::to_string(cid) + ", " + std::to_string(sigSid) + ", " +
             std::to_string(sigRev) + ", 1, $$" + name + "$$, to_timestamp(" + std::to_string(kNow) + "), " +
             std::to_string(kNow) + ", '" + macSrc + "', '" + macDst + "')");
}

std::string macs(int cid) {
  return queryValue("SELECT mac_src || '|' || mac_dst FROM event WHERE cid = " + std::to_string(cid));
}

// A folder that can't be opened gives an empty list, the same as an empty folder. The order is
// whatever readdir delivers, so comparisons suit folders with at most one entry.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    ::closedir(dir);
  }
  return names;
}

// A file that can't be opened gives no lines, so a missing export fails the size checks. The split
// is at line breaks, not at CSV records.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// The tag is the first argument of the recorded call. Comparing the whole list checks both which
// notifications were sent and how many.
std::vector<std::string> notifiedTags() {
  std::vector<std::string> tags;
  for (const platform::Call& call : platform::recordedCalls(kNotifyCall)) {
    tags.push_back(call.args.at(0));
  }
  return tags;
}

// Builds an event with its key and addresses; the signature test adds the signature members
// itself.
Json::Value event(int cid, const std::string& src, const std::string& dst) {
  Json::Value e(Json::objectValue);
  e["sid"] = 1;
  e["cid"] = cid;
  e["ip_src"] = src;
  e["ip_dst"] = dst;
  return e;
}

class EventManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivozeb::test::recreateDatabase();
    platform::resetFailures();
    platform::clearRecordedCalls();
    platform::setDeviceRecords({});
    setenv(Utils::kNowEnv, std::to_string(kNow).c_str(), 1);
    // The export's file name contains the local time, so the zone is fixed. tzset makes the C
    // library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv(Utils::kNowEnv);
    platform::resetFailures();
    platform::setDeviceRecords({});
  }


 public:
  // One storage device with the system database and a normal partition
  // holding `share`, mounted at a folder of the root.
  std::string offerShare(const std::string& share = "homes") {
    const std::string mount = root.path("/volume1/" + share);
    // Creates the mount folder but not the folder inside it, whose path is returned, so the
    // exporter has to make that one itself.
    root.makeDir("/volume1/" + share);
    Json::Value storage;
    storage["devices"][0]["has_running_systemdb"] = true;
    storage["devices"][0]["partitions"][0]["status"] = "normal";
    storage["devices"][0]["partitions"][0]["share_name"] = share;
    // Storage report and share table are separate files: the first leads to a share name, the
    // second from that name to its mount path.
    root.writeFile("/var/run/kivo-platform/storage.json", storage.toStyledString());
    Json::Value shares;
    shares[share] = mount;
    root.writeFile("/var/run/kivo-platform/shares.json", shares.toStyledString());
    return mount + "/Ormsgard";
  }

  static std::string exportName() { return "history_events_2023-11-14_22:13:20.csv"; }

  // Public, like offerShare, because the case table reaches both through an EventManagerTest
  // reference, which protected access from a derived test class wouldn't allow.
  ScratchRoot root;
};

TEST_F(EventManagerTest, ExportWritesTheEventTableIntoTheShareFolderAndNotifiesSuccess) {
  addEvent(1, "ET SCAN one");
  addEvent(2, "name, with \"quotes\", and comma");
  addEvent(3, "ET DROP three");
  const std::string folder = offerShare();
  EventManager manager;
  manager.exportEventsToCSVFile();

  const std::vector<std::string> csv = lines(folder + "/" + exportName());
  // One header line and three events. Asserted because the lines are indexed below.
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_EQ(csv[0], "sid,cid,sig_sid,sig_rev,sig_class_id,sig_name,timestamp,ts_epoch,impact_flag,mac_src,mac_dst");
  // A field with commas or quotes is wrapped in quotes, and each inner quote is doubled.
  EXPECT_NE(csv[2].find("\"name, with \"\"quotes\"\", and comma\""), std::string::npos) << csv[2];
  // The finished file must be the sole entry, so no temporary file may stay behind in the share.
  EXPECT_EQ(entries(folder), std::vector<std::string>{exportName()});
  EXPECT_EQ(notifiedTags(), std::vector<std::string>{kSuccessTag});
  const std::vector<platform::Call> mkdirs = platform::recordedCalls("KIVOFSMkdirP");
  ASSERT_EQ(mkdirs.size(), 1u);
  EXPECT_EQ(mkdirs[0].args, (std::vector<std::string>{folder, "777"}));
}

TEST_F(EventManagerTest, ShareNamesWithQuoteOrBackslashExportIntoTheirOwnFolder) {
  addEvent(1, "one");
  for (const std::string share : {"Bob's share", "back\\slash", "x'); DROP TABLE event; --"}) {
    SCOPED_TRACE(share);
    // The loop expects exactly one notification per share, so those of the pass before must be
    // dropped.
    platform::clearRecordedCalls();
    const std::string folder = offerShare(share);
    EventManager manager;
    manager.exportEventsToCSVFile();
    // Header and one event. The path is built from the share's own name, so a name altered on the
    // way would leave this file missing.
    EXPECT_EQ(lines(folder + "/" + exportName()).size(), 2u);
    EXPECT_EQ(notifiedTags(), std::vector<std::string>{kSuccessTag});
  }
  EXPECT_EQ(queryValue("SELECT count(*) FROM event"), "1");
}

TEST_F(EventManagerTest, AnExportInTheSameSecondReplacesTheFileAndNeverFollowsALinkThere) {
  const std::string folder = offerShare();
  addEvent(1, "one");
  EventManager manager;
  // The clock is pinned, so this export and the next one get the same file name.
  manager.exportEventsToCSVFile();
  addEvent(2, "two");
  // A share user plants a link under the next export's name.
  root.writeFile("/victim", "keep me\n");
  const std::string target = folder + "/" + exportName();
  // Removing the file must succeed, which also confirms that the first export made it, and frees
  // its name for the link.
  ASSERT_EQ(::unlink(target.c_str()), 0);
  ASSERT_EQ(::symlink(root.path("/victim").c_str(), target.c_str()), 0);
  manager.exportEventsToCSVFile();

  struct stat status;
  // lstat looks at the entry itself; stat would follow a link and report a regular file even if
  // the link were still there.
  ASSERT_EQ(::lstat(target.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // Header and two events: the second export holds the full table again and isn't appended to the
  // first.
  EXPECT_EQ(lines(target).size(), 3u);
  EXPECT_EQ(root.readFile("/victim"), "keep me\n");
}

TEST_F(EventManagerTest, EveryShareOrFolderProblemFailsWithOneFailureNotification) {
  struct Case {
    const char* name;
    std::function<void(EventManagerTest&)> arrange;
  };
  // Each case begins with a working share and then breaks one thing, so the failure can be put
  // down to that change.
  const std::vector<Case> cases = {
      {"storage report fails", [](EventManagerTest& t) {
         t.offerShare();
         platform::failCall("Storage::GetExternalStorageInfo");
       }},
      {"first system-database device without a normal partition", [](EventManagerTest& t) {
         t.offerShare();
         Json::Value storage;
         storage["devices"][0]["has_running_systemdb"] = true;
         storage["devices"][0]["partitions"][0]["status"] = "crashed";
         storage["devices"][0]["partitions"][0]["share_name"] = "homes";
         // The second device would do, but the choice is made by the first one with the system
         // database. The export must fail and not move on to this one.
         storage["devices"][1]["has_running_systemdb"] = true;
         storage["devices"][1]["partitions"][0]["status"] = "normal";
         storage["devices"][1]["partitions"][0]["share_name"] = "homes";
         t.root.writeFile("/var/run/kivo-platform/storage.json", storage.toStyledString());
       }},
      {"empty share name", [](EventManagerTest& t) {
         t.offerShare();
         Json::Value storage;
         storage["devices"][0]["has_running_systemdb"] = true;
         storage["devices"][0]["partitions"][0]["status"] = "normal";
         storage["devices"][0]["partitions"][0]["share_name"] = "";
         t.root.writeFile("/var/run/kivo-platform/storage.json", storage.toStyledString());
       }},
      {"mount path unknown", [](EventManagerTest& t) {
         t.offerShare();
         platform::failCall("KIVOSharePathGet");
       }},
      {"folder cannot be made", [](EventManagerTest& t) {
         t.offerShare();
         platform::failCall("KIVOFSMkdirP");
       }},
      {"folder is a link", [](EventManagerTest& t) {
         // The returned folder doesn't exist yet, so its name is free for a link that leads
         // elsewhere.
         const std::string folder = t.offerShare();
         t.root.makeDir("/elsewhere");
         ASSERT_EQ(::symlink(t.root.path("/elsewhere").c_str(), folder.c_str()), 0);
       }},
  };
  addEvent(1, "one");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the failure planned by the previous case, so that the arrangement starts from a
    // working platform.
    platform::resetFailures();
    platform::clearRecordedCalls();
    c.arrange(*this);
    EventManager manager;
    LogCapture log;
    try {
      manager.exportEventsToCSVFile();
      ADD_FAILURE() << "no exception";
    } catch (const IPSException& error) {
      EXPECT_EQ(std::string(error.what()), kFolderFailure);
    }
    EXPECT_TRUE(log.contains("Failed to locate a valid folder for exporting events. ["));
    // One failure tag and nothing else: the problem must not be reported twice or be followed by a
    // success.
    EXPECT_EQ(notifiedTags(), std::vector<std::string>{kFailedTag});
    ::unlink((root.path("/volume1/homes/Ormsgard")).c_str());
  }
  // Nothing may have been written through the link.
  EXPECT_TRUE(entries(root.path("/elsewhere")).empty());
}

TEST_F(EventManagerTest, AFailedAttemptIsRetriedAfterASecond) {
  const std::string folder = offerShare();
  addEvent(1, "one");
  EventManager manager;
  // With the table out of the way the first attempt must fail, while its contents are kept for the
  // second.
  queryValue("ALTER TABLE event RENAME TO event_aside");
  // The table comes back as soon as the first attempt has failed.
  bool restored = false;
  // The log line of the failed attempt is used as the signal to bring the table back, because the
  // export call blocks until it is finished. The flag is set before the query, so the rename runs
  // once even if more text is logged.
  Utils::setLogSink([&restored](int, const std::string& text) {
    if (!restored && text.find("Failed to export events to") != std::string::npos) {
      restored = true;
      queryValue("ALTER TABLE event_aside RENAME TO event");
    }
  });
  // The steady clock measures real waiting time; the pinned time would show none.
  const auto start = std::chrono::steady_clock::now();
  manager.exportEventsToCSVFile();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The sink refers to the local flag, so it is removed before the test goes on and the flag goes
  // out of scope.
  Utils::setLogSink({});
  EXPECT_TRUE(restored);
  // A little under one second, to leave room for timer inaccuracy around the one pause.
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_EQ(lines(folder + "/" + exportName()).size(), 2u);
  // The failed first attempt sends no notification of its own; just the final outcome is reported.
  EXPECT_EQ(notifiedTags(), std::vector<std::string>{kSuccessTag});
}

TEST_F(EventManagerTest, ThreeFailedAttemptsFailTheExportAndLeaveNoFile) {
  const std::string folder = offerShare();
  EventManager manager;
  queryValue("ALTER TABLE event RENAME TO event_aside");
  const auto start = std::chrono::steady_clock::now();
  try {
    manager.exportEventsToCSVFile();
    ADD_FAILURE() << "no exception";
  } catch (const IPSException& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to export events as CSV file");
  }
  // Three attempts with pauses only in between would take about two seconds. The bound of 2.9
  // therefore requires a pause after the last failure too.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_EQ(notifiedTags(), std::vector<std::string>{kFailedTag});
  // The folder was made before the attempts, and they must leave neither an export nor a partial
  // file in it.
  EXPECT_TRUE(entries(folder).empty());
}

TEST_F(EventManagerTest, MacsComeFromTheDeviceListAndOnlyEmptyPairsAreFilled) {
  kivo::device::DeviceRecord phone;
  phone.mac = kivo::device::MacAddr::FromString("AA:BB:CC:00:00:01");
  phone.ipv4 = "192.168.1.10";
  platform::setDeviceRecords({phone});
  for (int cid = 1; cid <= 6; ++cid) {
    // Event 3 starts with its source MAC set and its destination empty, to test a pair that is
    // half filled.
    addEvent(cid, "e", cid == 3 ? "11:11:11:11:11:11" : "", "");
  }
  Json::Value events(Json::arrayValue);
  events.append(event(1, "192.168.1.10", "203.0.113.9"));   // device to the outside
  events.append(event(2, "127.0.0.1", "192.168.1.10"));     // the router's own address
  events.append(event(3, "192.168.1.10", "192.168.1.10"));  // already filled
  Json::Value bad = event(4, "192.168.1.10", "1.2.3.4");
  bad["ip_src"] = 5;
  events.append(bad);                                         // wrong type: skipped
  // Built with a cid and then stripped of it, so that the missing key is the one thing wrong.
  Json::Value noCid = event(0, "192.168.1.10", "1.2.3.4");
  noCid.removeMember("cid");
  events.append(noCid);                                       // missing key: skipped
  events.append(event(5, "192.168.1.10$(touch /tmp/x)", "27.0.0.1"));  // not addresses
  // Placed last, so that its MACs can appear only if the batch went on after the bad events.
  events.append(event(6, "192.168.1.10", "192.168.1.10"));  // after the bad ones
  EventManager manager;
  LogCapture log;
  manager.updateEventMac(events);

  // The outside address matches no device, so its side stays empty while the other is filled in
  // lower case.
  EXPECT_EQ(macs(1), "aa:bb:cc:00:00:01|");
  EXPECT_EQ(macs(2), "00:00:00:00:00:00|aa:bb:cc:00:00:01");
  // The destination stays empty although its address is known: one filled side is enough for the
  // pair to be left alone.
  EXPECT_EQ(macs(3), "11:11:11:11:11:11|");
  EXPECT_EQ(macs(4), "|");
  EXPECT_EQ(macs(5), "|");
  EXPECT_EQ(macs(6), "aa:bb:cc:00:00:01|aa:bb:cc:00:00:01");
  // The two are the wrong type and the missing key. Event 5 has text that matches no device, which
  // isn't an error and isn't logged.
  EXPECT_EQ(log.count("Failed to update event mac of event"), 2u);
  EXPECT_TRUE(root.programRuns().empty());
}

TEST_F(EventManagerTest, ClearingRestartsTheEventIds) {
  addEvent(7, "one");
  // A row in a table beside event shows that clearing covers the packet tables as well.
  queryValue("INSERT INTO iphdr (sid, cid) VALUES (1, 7)");
  EventManager manager;
  manager.clearEvent();
  EXPECT_EQ(queryValue("SELECT count(*) FROM event"), "0");
  EXPECT_EQ(queryValue("SELECT count(*) FROM iphdr"), "0");
  // No cid is given, so the database assigns it. Getting 1 after an event with cid 7 shows that
  // the counter was reset and not just the rows removed.
  EXPECT_EQ(queryValue("INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, timestamp, ts_epoch) VALUES "
                       "(1, 1, 1, 1, now(), 1) RETURNING cid"),
            "1");
  // Clearing also touches this table, so dropping it makes the whole operation fail.
  queryValue("DROP TABLE data");
  try {
    manager.clearEvent();
    ADD_FAILURE() << "no exception";
  } catch (const IPSDataBaseException& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to clear event");
  }
}

TEST_F(EventManagerTest, RevertIpv4ValueReversesTheLowFourBytes) {
  const struct {
    // The bytes C0 A8 00 01, lowest first, become 0xC0A80001. The second input has bit 32 set as
    // well, and that bit is dropped; 0xFF moves from the lowest byte to the highest.
    unsigned long long in, out;
  } cases[] = {{0x0100A8C0ull, 0xC0A80001ull}, {0x10100A8C0ull, 0xC0A80001ull}, {0, 0}, {0xFFull, 0xFF000000ull}};
  EventManager manager;
  for (const auto& c : cases) {
    EXPECT_EQ(manager.revertIpv4Value(c.in), c.out);
  }
}

TEST(EventManagerSignatureTest, NamesComeFromTheSignatureSetAndAMissingSignatureDoesNotStopTheBatch) {
  kivozeb::test::SignatureWorld world;
  const std::string sid = queryValue("SELECT sig_sid FROM signature ORDER BY sig_sid LIMIT 1");
  const std::string rev = queryValue("SELECT sig_rev FROM signature WHERE sig_sid = " + sid);
  // Mixes an apostrophe, backslashes and a backslash before a quote, so that wrong escaping on the
  // way into the event would alter the text.
  const std::string message = "It's C:\\windows\\ and \\' too";
  queryValue("UPDATE signature SET sig_name = $$" + message + "$$ WHERE sig_sid = " + sid);
  // A generated copy of the signature (a filter policy's) has a sid of its own.
  const std::string copySid = queryValue(
      "INSERT INTO modified_signature (sig_class_id, type, raw_sid, raw_rev, sig_action, sig_ip_src) SELECT "
      "sig_class_id, 1, sig_sid, sig_rev, 'drop', '192.168.1.20' FROM signature WHERE sig_sid = " + sid +
      " RETURNING sig_sid");
  // Generated copies are expected to be numbered from 4000000 on, apart from the sid of their
  // source.
  ASSERT_GE(std::stoi(copySid), 4000000);
  // The second pair names no signature. The third repeats the first, so its name appears only if
  // the batch went on after the failure. The fourth is the copy, whose row was inserted without a
  // name.
  const int sids[] = {std::stoi(sid), 1, std::stoi(sid), std::stoi(copySid)};
  const int revs[] = {std::stoi(rev), 1, std::stoi(rev), 1};
  Json::Value events(Json::arrayValue);
  for (int cid = 1; cid <= 4; ++cid) {
    addEvent(cid, "unknown", "", "", sids[cid - 1], revs[cid - 1]);
    Json::Value e = event(cid, "", "");
    e["sig_sid"] = sids[cid - 1];
    e["sig_rev"] = revs[cid - 1];
    events.append(e);
  }
  // Repeats event 1 with a text where the sid belongs, which adds a second kind of failure at the
  // end of the batch.
  Json::Value wrong = events[0];
  wrong["sig_sid"] = "text";
  events.append(wrong);

  EventManager manager;
  LogCapture log;
  try {
    // A missing signature is reported by an exception, but after the other events have been
    // handled, as the checks below show.
    manager.updateEventSigName(events);
    ADD_FAILURE() << "no exception";
  } catch (const IPSDataBaseNotFoundException& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to find signature");
  }
  EXPECT_EQ(queryValue("SELECT sig_name FROM event WHERE cid = 1"), message);
  EXPECT_EQ(queryValue("SELECT sig_name FROM event WHERE cid = 2"), "unknown");
  EXPECT_EQ(queryValue("SELECT sig_name FROM event WHERE cid = 3"), message);
  // The names are also written into the passed array, so the caller sees them without reading the
  // table again. The event without a signature gets no such member.
  EXPECT_EQ(events[0]["sig_name"].asString(), message);
  EXPECT_FALSE(events[1].isMember("sig_name"));
  EXPECT_EQ(events[2]["sig_name"].asString(), message);
  // The copy's name is found through the sid and revision of the signature it was made from.
  EXPECT_EQ(queryValue("SELECT sig_name FROM event WHERE cid = 4"), message);
  // One entry for the missing signature and one for the sid of the wrong type.
  EXPECT_EQ(log.count("Failed to update signature name of event"), 2u);
}

}  // namespace
