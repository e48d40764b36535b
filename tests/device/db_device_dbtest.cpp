// The device and loading tables through DBDevice and DBLoading against the
// shipped schema: rows in and out, one statement per bulk update, MACs in
// one stored form, refused MACs and names, the loading sums and the purge,
// and the failure texts.

#include "device/db_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device/db_loading.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/statement_log.h"
#include "utils/ips_exception.h"

namespace {

using KIVO::IPS::IPSDataBaseException;
using KIVO::IPS::IPSParamException;
using KIVO::IPS::Device::DBDevice;
using KIVO::IPS::Device::DBLoading;
using KIVO::IPS::Device::Device;
using KIVO::IPS::Device::LoadingRecord;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::StatementLog;

// Drives the device and loading tables through their accessors and checks the outcome by three
// routes: values read back with separate SQL, the recorded statement texts, and the exception or
// log messages. Every test recreates the database first and then builds its own accessor, because
// the accessor connects in its constructor. Refused input has to fail before any SQL is sent,
// while database failures come from dropping or renaming a table under the accessor. The helpers
// build device records, generate distinct MACs and read one row back as text.
Device device(std::string mac, std::string name, bool detect, unsigned long long score = 0) {
  return Device(mac, name, detect, score);
}

// Puts the low 16 bits of n into the last two groups, so values from 0 to 65535 give distinct
// MACs: 999 is 0x03e7 and becomes aa:bb:cc:00:03:e7. The buffer holds 17 characters and the
// terminating null.
std::string macOf(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "aa:bb:cc:00:%02x:%02x", (n >> 8) & 255, n & 255);
  return text;
}

// Keyed by the MAC as the database returned it, so a lookup in lower case also proves the stored
// form. A repeated MAC would keep its first record.
std::map<std::string, Device> byMac(const std::vector<Device>& devices) {
  std::map<std::string, Device> map;
  for (const Device& d : devices) {
    map.emplace(d.getMac(), d);
  }
  return map;
}

// One device row as name, detect flag and score joined by bars, such as "new name|false|77". The
// MAC goes into the SQL as it is, so callers must pass the lower-case stored form without quotes.
std::string row(const std::string& mac) {
  return queryValue("SELECT device_name || '|' || detect::text || '|' || loading_score FROM device WHERE mac = '" +
                    mac + "'");
}

class DeviceTableTest : public ::testing::Test {
 protected:
  // Runs before the test body, so accessors made there connect to the new database.
  void SetUp() override { kivozeb::test::recreateDatabase(); }
};

TEST_F(DeviceTableTest, RowsGoInAndComeBack) {
  DBDevice db;
  db.addDevice(device("AA:BB:CC:DD:EE:01", "Bob's \\ phone", true, 12345));
  // This score is 2 to the power 40, which does not fit in 32 bits and so shows that the column
  // and the conversions keep wide values.
  db.addDevice(device("aa:bb:cc:dd:ee:02", "tv", false, 1099511627776ull));
  db.addDevice(device("00:00:00:00:00:00", "router", true));

  // One stored form: the upper-case MAC is stored and found in lower case.
  EXPECT_EQ(queryValue("SELECT count(*) FROM device WHERE mac = 'aa:bb:cc:dd:ee:01'"), "1");
  EXPECT_TRUE(db.isDeviceExist("aa:bb:cc:dd:ee:01"));
  EXPECT_TRUE(db.isDeviceExist("AA:BB:CC:DD:EE:02"));
  EXPECT_FALSE(db.isDeviceExist("aa:bb:cc:dd:ee:03"));

  const std::map<std::string, Device> all = byMac(db.getAllDevice());
  ASSERT_EQ(all.size(), 3u);
  const Device& phone = all.at("aa:bb:cc:dd:ee:01");
  EXPECT_EQ(phone.getDeviceName(), "Bob's \\ phone");
  EXPECT_TRUE(phone.isDetect());
  EXPECT_EQ(phone.getLoadingScore(), 12345u);
  EXPECT_EQ(all.at("aa:bb:cc:dd:ee:02").getLoadingScore(), 1099511627776ull);
  EXPECT_FALSE(all.at("aa:bb:cc:dd:ee:02").isDetect());

  // The two calls must split the three rows between them: two detected, and the tv alone on the
  // other side.
  const std::vector<Device> detected = db.getDeviceByDetect(true);
  ASSERT_EQ(detected.size(), 2u);
  for (const Device& d : detected) {
    EXPECT_TRUE(d.isDetect()) << d.getMac();
  }
  const std::vector<Device> ignored = db.getDeviceByDetect(false);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].getMac(), "aa:bb:cc:dd:ee:02");

  // A second row for the same device is refused by the key.
  EXPECT_THROW(db.addDevice(device("aa:bb:cc:dd:ee:01", "again", true)), IPSDataBaseException);
}

TEST_F(DeviceTableTest, UpdatesTouchOnlyTheirColumnsAndIgnoreUnknownMacs) {
  DBDevice db;
  db.addDevice(device("aa:bb:cc:dd:ee:01", "phone", false, 77));
  // The record also carries detect true and score 5. Only the name may reach the row, which
  // therefore keeps false and 77.
  db.updateDeviceName(device("AA:BB:CC:DD:EE:01", "new name", true, 5));
  EXPECT_EQ(row("aa:bb:cc:dd:ee:01"), "new name|false|77");
  db.updateDevice(device("aa:bb:cc:dd:ee:01", "all three", true, 9));
  EXPECT_EQ(row("aa:bb:cc:dd:ee:01"), "all three|true|9");

  // None of these four updates finds a row. They must return without throwing, and the count of 1
  // below shows that they do not insert the missing device either.
  db.updateDeviceName(device("aa:bb:cc:dd:ee:09", "nobody", true));
  db.updateDevice(device("aa:bb:cc:dd:ee:09", "nobody", true, 1));
  db.updateDeviceDetect({device("aa:bb:cc:dd:ee:09", "", false)});
  db.updateDeviceLoading({device("aa:bb:cc:dd:ee:09", "", false, 3)});
  EXPECT_EQ(queryValue("SELECT count(*) FROM device"), "1");
  EXPECT_EQ(row("aa:bb:cc:dd:ee:01"), "all three|true|9");
}

TEST_F(DeviceTableTest, BulkUpdatesSendOneStatementWithTheValuesInListOrder) {
  DBDevice db;
  db.addDevice(device("aa:bb:cc:dd:ee:01", "one", false));
  db.addDevice(device("aa:bb:cc:dd:ee:02", "two", true));

  // Started after the two inserts, so that only the bulk updates are recorded.
  StatementLog log;
  LogCapture captured;
  db.updateDeviceDetect({});
  db.updateDeviceLoading({});
  EXPECT_TRUE(log.statements().empty());
  // One log line for each of the two calls with an empty list, which would otherwise have no rows
  // to put into VALUES.
  EXPECT_EQ(captured.count("device list is empty"), 2u);

  // The upper-case MAC must appear in lower case in the statement, since the join compares it with
  // the stored form as plain text.
  db.updateDeviceDetect({device("AA:BB:CC:DD:EE:01", "", true), device("aa:bb:cc:dd:ee:02", "", false)});
  ASSERT_EQ(log.statements().size(), 1u);
  EXPECT_EQ(log.statements()[0],
            "WITH given_values (mac, detect) AS (VALUES ('aa:bb:cc:dd:ee:01',true),('aa:bb:cc:dd:ee:02',false))"
            "UPDATE device SET detect = given_values.detect FROM given_values WHERE device.mac = given_values.mac ");
  EXPECT_EQ(row("aa:bb:cc:dd:ee:01"), "one|true|0");
  EXPECT_EQ(row("aa:bb:cc:dd:ee:02"), "two|false|0");

  // Drops the detect statement, so that index 0 below is the loading update.
  log.clear();
  // The list runs against the insertion order to show that VALUES follows the list. The first
  // record says detect true while the row holds false, and the row must still be false afterwards
  // because only the score is written.
  db.updateDeviceLoading({device("aa:bb:cc:dd:ee:02", "", true, 1099511627776ull),
                          device("aa:bb:cc:dd:ee:01", "", true, 990)});
  ASSERT_EQ(log.statements().size(), 1u);
  EXPECT_EQ(log.statements()[0],
            "WITH given_values (mac, loading_score) AS (VALUES ('aa:bb:cc:dd:ee:02',1099511627776),"
            "('aa:bb:cc:dd:ee:01',990))UPDATE device SET loading_score = given_values.loading_score FROM "
            "given_values WHERE device.mac = given_values.mac ");
  EXPECT_EQ(row("aa:bb:cc:dd:ee:01"), "one|true|990");
  EXPECT_EQ(row("aa:bb:cc:dd:ee:02"), "two|false|1099511627776");
}

TEST_F(DeviceTableTest, ThousandDevicesAreOneStatementPerBulkUpdate) {
  DBDevice db;
  std::string values;
  std::vector<Device> devices;
  // The rows go in with detect true and score 0, while the records ask for detect on even i only
  // and a score of 3 * i. An update that did nothing would leave a count of 1000 and a sum of 0.
  for (int i = 0; i < 1000; ++i) {
    values += (i ? "," : "") + std::string("('") + macOf(i) + "', 'd', true, 0)";
    devices.push_back(device(macOf(i), "", i % 2 == 0, static_cast<unsigned long long>(i) * 3));
  }
  // One direct insert fills the table before recording starts.
  queryValue("INSERT INTO device (mac, device_name, detect, loading_score) VALUES " + values);
  StatementLog log;
  db.updateDeviceDetect(devices);
  db.updateDeviceLoading(devices);
  EXPECT_EQ(log.statements().size(), 2u);
  EXPECT_EQ(queryValue("SELECT count(*) FROM device WHERE detect"), "500");
  // The scores 0, 3, 6 up to 2997 add up to 3 * (999 * 1000 / 2) = 1498500.
  EXPECT_EQ(queryValue("SELECT sum(loading_score) FROM device"), std::to_string(3 * 999 * 1000 / 2));
}

TEST_F(DeviceTableTest, BadMacsAreRefusedBeforeAnyStatement) {
  DBDevice db;
  db.addDevice(device("aa:bb:cc:dd:ee:01", "kept", true, 5));
  // Each entry breaks the form in its own way: a quote for the last digit, SQL after a complete
  // MAC, five groups, dashes as separators, a digit too many, a letter outside hexadecimal, a
  // leading space, and no text at all.
  const std::vector<std::string> badMacs = {
      "aa:bb:cc:dd:ee:f'",
      "aa:bb:cc:dd:ee:ff'),('aa:bb:cc:dd:ee:01',false)--",
      "aa:bb:cc:dd:ee",
      "aa-bb-cc-dd-ee-ff",
      "aa:bb:cc:dd:ee:fff",
      "gg:bb:cc:dd:ee:ff",
      " aa:bb:cc:dd:ee:ff",
      "",
  };
  // Six operations behind one signature, so that every bad MAC can be tried on each of them,
  // giving 48 combinations. The existence check is a read but takes the same MAC argument.
  const std::vector<std::pair<const char*, std::function<void(DBDevice&, const Device&)>>> writes = {
      {"add", [](DBDevice& d, const Device& x) { d.addDevice(x); }},
      {"update", [](DBDevice& d, const Device& x) { d.updateDevice(x); }},
      {"name", [](DBDevice& d, const Device& x) { d.updateDeviceName(x); }},
      {"exists", [](DBDevice& d, const Device& x) { d.isDeviceExist(x.getMac()); }},
      // A good record before the bad one: the whole list is refused.
      {"detect",
       [](DBDevice& d, const Device& x) { d.updateDeviceDetect({device("aa:bb:cc:dd:ee:01", "", false), x}); }},
      {"loading",
       [](DBDevice& d, const Device& x) { d.updateDeviceLoading({device("aa:bb:cc:dd:ee:01", "", false, 1), x}); }},
  };
  for (const std::string& mac : badMacs) {
    for (const auto& [label, write] : writes) {
      SCOPED_TRACE(label + (" " + mac));
      // A new log for each attempt ties a stray statement to the MAC and operation named in the
      // trace.
      StatementLog log;
      try {
        write(db, device(mac, "name", false, 1));
        ADD_FAILURE() << "accepted";
      } catch (const IPSParamException& e) {
        EXPECT_STREQ(e.what(), "Invalid MAC address");
      }
      EXPECT_TRUE(log.statements().empty());
    }
  }
  EXPECT_EQ(queryValue("SELECT count(*) FROM device"), "1");
  // The good records in the two lists carried detect false and score 1 for this very device, so
  // the unchanged row shows that no part of a refused list was applied.
  EXPECT_EQ(row("aa:bb:cc:dd:ee:01"), "kept|true|5");
}

TEST_F(DeviceTableTest, NamesWithALineEndAreRefused) {
  DBDevice db;
  db.addDevice(device("aa:bb:cc:dd:ee:01", "kept", true));
  // Only the operations that write a name are listed; the bulk updates send just the MAC with a
  // flag or a score.
  const std::vector<std::pair<const char*, std::function<void(DBDevice&, const Device&)>>> writes = {
      {"add", [](DBDevice& d, const Device& x) { d.addDevice(x); }},
      {"update", [](DBDevice& d, const Device& x) { d.updateDevice(x); }},
      {"name", [](DBDevice& d, const Device& x) { d.updateDeviceName(x); }},
  };
  // The first MAC has a row and the second has none. An add for the first would otherwise hit the
  // key and an update of the second would match nothing, so the name error has to come before both
  // outcomes.
  for (const std::string mac : {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"}) {
    // A line feed inside the name, a carriage return at its end, and a name that is nothing but a
    // line feed.
    for (const std::string name : {"two\nlines", "[section]\r", "\n"}) {
      for (const auto& [label, write] : writes) {
        SCOPED_TRACE(std::string(label) + " " + mac);
        try {
          write(db, device(mac, name, false));
          ADD_FAILURE() << "accepted";
        } catch (const IPSParamException& e) {
          EXPECT_STREQ(e.what(), "Invalid device name");
        }
      }
    }
  }
  EXPECT_EQ(queryValue("SELECT count(*) FROM device"), "1");
  EXPECT_EQ(row("aa:bb:cc:dd:ee:01"), "kept|true|0");
}

TEST_F(DeviceTableTest, TheTableItselfHoldsOnlyStoredFormMacsAndOneLineNames) {
  // These go straight to the table and bypass the checks in DBDevice, so the schema alone has to
  // refuse them. Each row has one bad column: the first three a bad MAC, the last a good MAC with
  // a line feed in its name.
  for (const char* sql : {
           "INSERT INTO device (mac, device_name) VALUES ('AA:BB:CC:DD:EE:FF', 'x')",
           "INSERT INTO device (mac, device_name) VALUES ('aa:bb:cc:dd:ee:f''', 'x')",
           "INSERT INTO device (mac, device_name) VALUES ('', 'x')",
           "INSERT INTO device (mac, device_name) VALUES ('aa:bb:cc:dd:ee:ff', 'a' || chr(10) || 'b')",
       }) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(queryValue(sql), std::runtime_error);
  }
  EXPECT_EQ(queryValue("SELECT count(*) FROM device"), "0");
}

TEST_F(DeviceTableTest, FailureTexts) {
  struct Case {
    const char* label;
    std::function<void(DBDevice&)> call;
    const char* text;
  };
  // The texts show how each call reaches the server. The bulk updates and the full listing are
  // executed directly, while the other five are prepared first and already fail at that step when
  // the table is missing.
  const std::vector<Case> cases = {
      {"detect", [](DBDevice& d) { d.updateDeviceDetect({device("aa:bb:cc:dd:ee:01", "", true)}); },
       "Failed to execute psql for update device detect"},
      {"loading", [](DBDevice& d) { d.updateDeviceLoading({device("aa:bb:cc:dd:ee:01", "", true)}); },
       "Failed to execute psql for update device loading score"},
      {"name", [](DBDevice& d) { d.updateDeviceName(device("aa:bb:cc:dd:ee:01", "", true)); },
       "Failed to prepare psql command for update device name"},
      {"update", [](DBDevice& d) { d.updateDevice(device("aa:bb:cc:dd:ee:01", "", true)); },
       "Failed to prepare psql command for update device"},
      {"add", [](DBDevice& d) { d.addDevice(device("aa:bb:cc:dd:ee:01", "", true)); },
       "Failed to prepare psql command for add device"},
      {"exists", [](DBDevice& d) { d.isDeviceExist("aa:bb:cc:dd:ee:01"); },
       "Failed to prepare psql command for has device"},
      {"by detect", [](DBDevice& d) { d.getDeviceByDetect(true); },
       "Failed to prepare psql command for get device by detect"},
      {"all", [](DBDevice& d) { d.getAllDevice(); }, "Failed to execute psql of get all device"},
  };
  // Connecting does not need the table, so the constructor below still succeeds and each call
  // fails by itself.
  queryValue("DROP TABLE device");
  DBDevice db;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    try {
      c.call(db);
      ADD_FAILURE() << "no failure";
    } catch (const IPSDataBaseException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // The text must reach the log as well as the exception; the capture is new for each case, so
    // an earlier message cannot satisfy it.
    EXPECT_TRUE(log.contains(c.text));
  }
}

// Covers the second failure point of the five prepared operations. Each runs once while the table
// exists, so the later call on the same accessor gets past preparation and reports an execute
// error instead of the prepare error checked above.
TEST_F(DeviceTableTest, ExecutionFailuresOfPreparedStatements) {
  DBDevice db;
  db.addDevice(device("aa:bb:cc:dd:ee:01", "one", true));
  EXPECT_TRUE(db.isDeviceExist("aa:bb:cc:dd:ee:01"));
  db.getDeviceByDetect(true);
  db.updateDeviceName(device("aa:bb:cc:dd:ee:01", "x", true));
  db.updateDevice(device("aa:bb:cc:dd:ee:01", "x", true));
  // Prepared on this connection; a table that changes under them makes them
  // fail when run.
  queryValue("ALTER TABLE device RENAME TO device_gone");
  const std::vector<std::pair<std::function<void()>, const char*>> cases = {
      {[&] { db.addDevice(device("aa:bb:cc:dd:ee:02", "", true)); }, "Failed to execute psql command for create device"},
      {[&] { db.isDeviceExist("aa:bb:cc:dd:ee:01"); }, "Failed to execute psql command for has device"},
      {[&] { db.getDeviceByDetect(true); }, "Failed to execute psql command for get device by detect"},
      {[&] { db.updateDeviceName(device("aa:bb:cc:dd:ee:01", "", true)); },
       "Failed to execute psql command for update device name"},
      {[&] { db.updateDevice(device("aa:bb:cc:dd:ee:01", "", true)); },
       "Failed to execute psql command for update device"},
  };
  for (const auto& [call, text] : cases) {
    SCOPED_TRACE(text);
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const IPSDataBaseException& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

TEST_F(DeviceTableTest, ConstructorsThrowWhenTheServerIsUnreachable) {
  const char* previous = std::getenv("PGPORT");
  // Copied because the setenv call below may invalidate the pointer that getenv returned.
  const std::string saved = previous != nullptr ? previous : "";
  // The client library takes its default port from this variable, and no database server is
  // expected on port 1.
  setenv("PGPORT", "1", 1);
  std::string deviceError, loadingError;
  try {
    DBDevice db;
  } catch (const IPSDataBaseException& e) {
    deviceError = e.what();
  }
  try {
    DBLoading db;
  } catch (const IPSDataBaseException& e) {
    loadingError = e.what();
  }
  // The environment belongs to the whole process, so later tests would lose their connection if
  // the port stayed changed. A variable that was not set before is removed again.
  if (previous != nullptr) {
    setenv("PGPORT", saved.c_str(), 1);
  } else {
    unsetenv("PGPORT");
  }
  EXPECT_EQ(deviceError, "Failed to connect to database");
  EXPECT_EQ(loadingError, "Failed to connect to database");
}

// ---- Loading table ------------------------------------------------------------

void addLoading(long start, long end, const std::string& ip, unsigned long packets) {
  // The address is placed in the SQL unescaped, so it must not contain a quote.
  queryValue("INSERT INTO loading (start_time, end_time, ip, packet_number) VALUES (" + std::to_string(start) + "," +
             std::to_string(end) + ",'" + ip + "'," + std::to_string(packets) + ")");
}

TEST_F(DeviceTableTest, LoadingRowsAreSummedPerRoundedWindowAndAddress) {
  addLoading(120, 150, "10.0.0.1", 3);
  addLoading(179, 170, "10.0.0.1", 4);
  addLoading(130, 160, "10.0.0.2", 10);
  addLoading(180, 200, "10.0.0.1", 100);
  DBLoading db;
  std::map<std::string, std::vector<std::string>> found;
  for (const LoadingRecord& record : db.getLoadingRecord(60)) {
    found[record.getIP()].push_back(std::to_string(record.getStartPoint()) + "-" +
                                    std::to_string(record.getEndPoint()) + ":" +
                                    std::to_string(record.getPacketNumber()));
  }
  // Sorted so that the comparison does not depend on the order in which the records arrive.
  for (auto& [ip, records] : found) {
    std::sort(records.begin(), records.end());
  }
  EXPECT_EQ(found["10.0.0.1"], (std::vector<std::string>{"120-120:7", "180-180:100"}));
  EXPECT_EQ(found["10.0.0.2"], (std::vector<std::string>{"120-120:10"}));
  EXPECT_EQ(found.size(), 2u);
}

TEST_F(DeviceTableTest, ZeroIntervalIsRefusedWithoutAStatement) {
  addLoading(100, 200, "10.0.0.1", 1);
  DBLoading db;
  StatementLog log;
  // Both operations take the interval, and both must refuse zero with the same text before sending
  // SQL.
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { db.getLoadingRecord(0); }, [&] { db.deleteRecordAfter(1000, 0); }}) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const IPSParamException& e) {
      EXPECT_STREQ(e.what(), "Interval can not be zero");
    }
  }
  EXPECT_TRUE(log.statements().empty());
  EXPECT_EQ(queryValue("SELECT count(*) FROM loading"), "1");
}

TEST_F(DeviceTableTest, PurgeDeletesRowsThatBeganBeforeTheWindowAndEnded) {
  const long now = 1700000000;
  addLoading(now - 2000, now - 100, "10.0.0.1", 1);  // gone
  addLoading(now - 1801, now - 1, "10.0.0.2", 1);    // gone
  addLoading(now - 2000, now, "10.0.0.3", 1);        // ends at now: stays
  addLoading(now - 3000, now + 5, "10.0.0.4", 1);    // still open: stays
  addLoading(now - 1800, now - 10, "10.0.0.5", 1);   // began at the window's start: stays
  DBLoading db;
  StatementLog log;
  // The window starts at 1700000000 - 1800 = 1699998200. Both comparisons are strict, so a row
  // that starts exactly there or ends exactly at now is kept.
  db.deleteRecordAfter(now, 1800);
  ASSERT_EQ(log.statements().size(), 1u);
  EXPECT_EQ(log.statements()[0], "DELETE FROM loading WHERE start_time < 1699998200 AND end_time < 1700000000 ");
  EXPECT_EQ(queryValue("SELECT string_agg(ip, ',' ORDER BY ip) FROM loading"), "10.0.0.3,10.0.0.4,10.0.0.5");

  // A window longer than all of time before now deletes nothing.
  db.deleteRecordAfter(100, 1000);
  EXPECT_EQ(queryValue("SELECT count(*) FROM loading"), "3");
}

TEST_F(DeviceTableTest, LoadingFailureTexts) {
  // Dropped before the accessor is made, which still connects; the error appears only when a
  // statement uses the table.
  queryValue("DROP TABLE loading");
  DBLoading db;
  try {
    db.getLoadingRecord(60);
    ADD_FAILURE();
  } catch (const IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Failed to execute psql of get loading record");
  }
  try {
    db.deleteRecordAfter(1000, 60);
    ADD_FAILURE();
  } catch (const IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Failed to execute psql of delete record after time with interval");
  }
}

}  // namespace
