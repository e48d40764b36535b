// The event writer against the private cluster: events and packet rows
// read back field for field in several zones, optional packet parts,
// hostile text stored verbatim or refused, whole-or-nothing events, the
// name back-fill and a database that is down.

#include "db/db_event.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/db.h"
#include "tests/db/event_fixture.h"
#include "tests/support/log_capture.h"
#include "utils/ips_exception.h"

namespace {

using KIVO::IPS::DB;
using KIVO::IPS::DBEvent;
using KIVO::IPS::IPSDataBaseException;
using kivozeb::test::epochToLocal;
using kivozeb::test::eventRecord;
using kivozeb::test::EventStoreTest;
using kivozeb::test::localToEpoch;
using kivozeb::test::LogCapture;
using kivozeb::test::offsetAt;
using kivozeb::test::queryValue;

// The argument is pasted unquoted after FROM, so callers may append a condition, as in
// count("tcphdr WHERE cid = 5"). The result is the number as text, which is why the checks compare
// it with "0" or "1".
std::string count(const std::string& table) { return queryValue("SELECT count(*) FROM " + table); }

// Runs `action` and returns the text of the IPSDataBaseException it throws
// ("<none>" when it throws nothing).
template <typename Action>
std::string databaseError(Action action) {
  // Only IPSDataBaseException is turned into text. Another exception type leaves this function and
  // fails the test, so the checks built on it also pin the type that the writer throws.
  try {
    action();
  } catch (const IPSDataBaseException& e) {
    return e.what();
  }
  return "<none>";
}

// Gives each test a writer that is already connected. Tests that need a failing connection build
// their own DBEvent instead of changing writer_.
class DBEventTest : public EventStoreTest {
 protected:
  // The base SetUp runs first so that its preparation is done before writer_ connects. A failed
  // ASSERT here is fatal, and GoogleTest then skips the test body.
  void SetUp() override {
    EventStoreTest::SetUp();
    ASSERT_TRUE(writer_.connect());
  }
  DBEvent writer_;
};

// ---- Round trip in several zones -------------------------------------------

class DBEventZoneTest : public DBEventTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DBEventZoneTest, EventsReadBackWithEveryFieldAndTheirInstant) {
  enterZone(GetParam());
  struct Case {
    Json::Value record;
    std::map<std::string, std::string> expected;  // getEvent keys
  };
  // An alert over TCP with a payload (summer), a drop over UDP (winter),
  // ICMP (a daylight-saving change day in Europe and the US is avoided).
  Json::Value tcp = eventRecord(2010935, "trojan-activity", "2024-07-15 13:45:10", "ET TROJAN it's \"here\"", 0);
  tcp["sig_rev"] = 7;
  // The address is a 32-bit number with the first octet highest: 192 * 16777216 + 168 * 65536 + 1
  // * 256 + 1 = 3232235777. That is beyond a signed 32-bit int, hence the explicit UInt64.
  tcp["ip_src"] = Json::UInt64(3232235777ULL);  // 192.168.1.1
  tcp["ip_dst"] = Json::UInt64(4294967295ULL);  // 255.255.255.255
  for (const char* key : {"ip_ver", "ip_hlen", "ip_tos", "ip_len", "ip_id", "ip_flags", "ip_off", "ip_ttl"}) {
    tcp[key] = 4;
  }
  tcp["ip_proto"] = 6;
  tcp["ip_csum"] = 65535;
  tcp["tcp_sport"] = 51515;
  tcp["tcp_dport"] = 80;
  // The largest 32-bit sequence number, which has to come back unsigned and not as -1.
  tcp["tcp_seq"] = Json::UInt64(4294967295ULL);
  tcp["tcp_ack"] = Json::UInt64(123456789ULL);
  tcp["tcp_off"] = 5;
  tcp["tcp_res"] = 0;
  tcp["tcp_flags"] = 24;
  tcp["tcp_win"] = 29200;
  tcp["tcp_csum"] = 4660;
  tcp["tcp_urp"] = 0;
  tcp["data_payload"] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  // Apart from the addresses and the protocol, the IP header fields are not set here, so the
  // comparison below covers the fill-in value for missing ip_ fields.
  Json::Value udp = eventRecord(2200075, "attempted-recon", "2024-01-10 08:05:00", "ET SCAN udp", 32);
  udp["ip_src"] = Json::UInt64(167772161ULL);  // 10.0.0.1
  udp["ip_dst"] = Json::UInt64(134744072ULL);  // 8.8.8.8
  udp["ip_proto"] = 17;
  udp["udp_sport"] = 5353;
  udp["udp_dport"] = 53;
  udp["udp_len"] = 40;
  udp["udp_csum"] = 1;

  Json::Value icmp = eventRecord(2100366, "misc-activity", "2024-05-02 23:59:59", "GPL ICMP ping", 0);
  icmp["ip_src"] = Json::UInt64(16843009ULL);  // 1.1.1.1
  icmp["ip_dst"] = 0;
  icmp["ip_proto"] = 1;
  icmp["icmp_type"] = 8;
  // A zero that the record does carry must read back as "0", unlike a missing field of this group,
  // which reads back empty.
  icmp["icmp_code"] = 0;
  icmp["icmp_csum"] = 77;
  icmp["icmp_id"] = 9;
  icmp["icmp_seq"] = 3;

  // Reading goes through a separate object with its own connect(), so the comparison does not rest
  // on anything writer_ keeps in memory.
  DB reader;
  ASSERT_TRUE(reader.connect());
  // The loop takes each record by value because it adds the new cid to it.
  for (Json::Value record : {tcp, udp, icmp}) {
    const std::string time = record["timestamp"].asString();
    // The expected instant depends on the zone entered at the top of the test. The offset is then
    // asked for at that instant, not once per zone, because the July and January records can have
    // different offsets where daylight saving applies.
    const long instant = localToEpoch(time);
    const int cid = writeEvent(writer_, record, offsetAt(instant));
    record["cid"] = cid;

    // The stored epoch is read with plain SQL as well as through getEvent. If writing and reading
    // shifted the time by opposite amounts, the text comparison below would still pass, but this
    // one would not.
    EXPECT_EQ(queryValue("SELECT ts_epoch FROM event WHERE cid = " + std::to_string(cid)), std::to_string(instant))
        << time;
    Json::Value event;
    ASSERT_TRUE(reader.getEvent(1, cid, event));
    EXPECT_EQ(event["timestamp"].asString(), time);
    EXPECT_EQ(event["sig_name"].asString(), record["sig_name"].asString());
    EXPECT_EQ(event["sig_sid"].asString(), record["sig_sid"].asString());
    EXPECT_EQ(event["sig_rev"].asString(), record["sig_rev"].asString());
    EXPECT_EQ(event["sig_class_name"].asString(), record["sig_class_name"].asString());
    EXPECT_EQ(event["impact_flag"].asString(), record["impact_flag"].asString());
    for (const char* key : {"ip_ver", "ip_hlen", "ip_tos", "ip_len", "ip_id", "ip_flags", "ip_off", "ip_ttl",
                            "ip_proto", "ip_csum", "tcp_sport", "tcp_dport", "tcp_seq", "tcp_ack", "tcp_off",
                            "tcp_res", "tcp_flags", "tcp_win", "tcp_csum", "tcp_urp", "udp_sport", "udp_dport",
                            "udp_len", "udp_csum", "icmp_type", "icmp_code", "icmp_csum", "icmp_id", "icmp_seq"}) {
      // On a non-const Json::Value, looking up a missing key adds a null member and returns it, so
      // isNull() covers both missing and null. The record has already been written, so the added
      // members do no harm.
      const Json::Value& given = record[key];
      // A part the record does not carry reads back empty; an ip_ field it
      // leaves out was written as 0.
      std::string expected;
      // Traced for the UDP record: udp_dport is given and expects "53", ip_ttl is missing and
      // expects "0", tcp_sport is missing and expects "". The prefix test matches only at position
      // 0 of the key.
      if (!given.isNull()) {
        expected = given.asString();
      } else if (std::string(key).rfind("ip_", 0) == 0) {
        expected = "0";
      }
      EXPECT_EQ(event[key].asString(), expected) << key << " of " << time;
    }
    // For the records without a payload both sides are empty, since asString() of a null value is
    // the empty string.
    EXPECT_EQ(event["data_payload"].asString(), record["data_payload"].asString());
    // at() throws for an address that is not listed, so a new record with other addresses needs
    // its entries added here.
    const std::map<unsigned long long, std::string> dottedText = {
        {3232235777ULL, "192.168.1.1"}, {4294967295ULL, "255.255.255.255"}, {167772161ULL, "10.0.0.1"},
        {134744072ULL, "8.8.8.8"},      {16843009ULL, "1.1.1.1"},           {0, ""}};
    EXPECT_EQ(event["ip_src"].asString(), dottedText.at(record["ip_src"].asUInt64()));
    EXPECT_EQ(event["ip_dst"].asString(), dottedText.at(record["ip_dst"].asUInt64()));
    // Pins the size of the result: a key added to what getEvent returns needs this number raised
    // along with it.
    EXPECT_EQ(event.size(), 41u);
  }
}

// Runs the round trip once for each entry of kTestZones, with zoneTestName supplying the test name
// suffix.
INSTANTIATE_TEST_SUITE_P(Zones, DBEventZoneTest, ::testing::ValuesIn(kivozeb::test::kTestZones),
                         kivozeb::test::zoneTestName);

TEST_F(DBEventTest, ZoneValueIsSecondsEastIncludingHalfHours) {
  // The same wall-clock text written for three zones names three instants.
  const long utc = 1714566600;  // 2024-05-01 12:30:00 UTC
  // The offset is subtracted from the wall-clock time to get UTC. For 19800 (5 h 30 min east),
  // 12:30 local is 07:00 UTC, so the epoch is utc - 19800; for -12600 (3 h 30 min west) it is
  // 16:00 UTC, or utc + 12600.
  const struct {
    long offset;
    long epoch;
  } cases[] = {{0, utc}, {19800, utc - 19800}, {-28800, utc + 28800}, {-12600, utc + 12600}};
  for (const auto& c : cases) {
    const int cid = writer_.insertEvent(eventRecord(1, "misc-activity", "2024-05-01 12:30:00"), c.offset);
    EXPECT_EQ(queryValue("SELECT ts_epoch FROM event WHERE cid = " + std::to_string(cid)), std::to_string(c.epoch))
        << c.offset;
  }
  // Fractions of a second are dropped from ts_epoch, not rounded.
  const int cid = writer_.insertEvent(eventRecord(1, "misc-activity", "2024-05-01 12:30:00.999"), 0);
  // Rounding .999 would give utc + 1, so equality with utc shows that the fraction was cut off.
  EXPECT_EQ(queryValue("SELECT ts_epoch FROM event WHERE cid = " + std::to_string(cid)), std::to_string(utc));
  // More than a day away from UTC is no zone.
  EXPECT_EQ(databaseError([&] { writer_.insertEvent(eventRecord(1, "misc-activity", "2024-05-01 12:30:00"), 90000); }),
            "Failed to execute pgsql");
  // Four zones plus the fractional time make five rows; the refused offset of 90000 seconds, which
  // is 25 hours, added none.
  EXPECT_EQ(count("event"), "5");
}

// ---- Optional packet parts ---------------------------------------------------

TEST_F(DBEventTest, PacketRowsFollowThePartsTheRecordCarries) {
  // The last four columns are the expected row counts as text. A null or empty tcp_sport means no
  // TCP part, while the number 0 is a real port value and does create a row. The parts are
  // independent of each other, so one record can fill both tcphdr and udphdr.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, Json::Value>> fields;
    const char* tcp;
    const char* udp;
    const char* icmp;
    const char* data;
  } cases[] = {
      {"none", {}, "0", "0", "0", "0"},
      {"tcp null", {{"tcp_sport", Json::Value()}}, "0", "0", "0", "0"},
      {"tcp empty text", {{"tcp_sport", ""}}, "0", "0", "0", "0"},
      {"tcp zero", {{"tcp_sport", 0}}, "1", "0", "0", "0"},
      {"tcp and udp", {{"tcp_sport", 1}, {"udp_sport", 2}}, "1", "1", "0", "0"},
      {"icmp and data", {{"icmp_type", 3}, {"data_payload", "x"}}, "0", "0", "1", "1"},
      {"empty payload", {{"data_payload", ""}}, "0", "0", "0", "0"},
  };
  for (const auto& c : cases) {
    Json::Value record = eventRecord(5, "misc-activity", "2024-03-03 03:03:03");
    for (const auto& [key, value] : c.fields) {
      record[key] = value;
    }
    const std::string cid = std::to_string(writeEvent(writer_, record, 0));
    const std::string where = " WHERE cid = " + cid;
    // The IP header row is expected in each case, even for the record that names no packet field
    // at all.
    EXPECT_EQ(count("iphdr" + where), "1") << c.name;
    EXPECT_EQ(count("tcphdr" + where), c.tcp) << c.name;
    EXPECT_EQ(count("udphdr" + where), c.udp) << c.name;
    EXPECT_EQ(count("icmphdr" + where), c.icmp) << c.name;
    EXPECT_EQ(count("data" + where), c.data) << c.name;
  }
}

// ---- Hostile text --------------------------------------------------------------

const std::vector<std::string>& hostileTexts() {
  // The texts aim at different quoting mistakes: a quote that ends a literal, a final backslash
  // that could swallow the closing quote, and LIKE wildcards. A new entry must not be a valid
  // timestamp, because the time test expects a refusal for each text, and must not contain $k$,
  // which delimits the class name in the storing test.
  static const std::vector<std::string> texts = {
      "it's", "back\\slash", "\\'", "trailing\\", "'); DROP TABLE device; --", "50% _x_", "\\\\'; --", "tab\tline\n",
  };
  return texts;
}

TEST_F(DBEventTest, HostileTextIsStoredAsGivenAndNeverRun) {
  queryValue("CREATE TABLE canary (x int); INSERT INTO canary VALUES (42)");
  DB reader;
  ASSERT_TRUE(reader.connect());
  for (const std::string& text : hostileTexts()) {
    // A classtype of that name exists, so the event must land under it.
    queryValue("INSERT INTO sig_class (sig_class_name, sig_priority) VALUES ($k$" + text + "$k$, 2)");
    // The same text serves as class name, signature name and payload, so one event carries it
    // through three separate values.
    Json::Value record = eventRecord(9, text, "2024-06-01 10:00:00", text);
    record["data_payload"] = text;
    const int cid = writeEvent(writer_, record, 0);
    Json::Value event;
    ASSERT_TRUE(reader.getEvent(1, cid, event));
    EXPECT_EQ(event["sig_name"].asString(), text);
    EXPECT_EQ(event["sig_class_name"].asString(), text);
    EXPECT_EQ(event["data_payload"].asString(), text);
  }
  EXPECT_EQ(queryValue("SELECT x FROM canary"), "42");
  // to_regclass returns NULL for a missing table instead of raising an error, so a dropped device
  // table would show up here as "f".
  EXPECT_EQ(queryValue("SELECT to_regclass('device') IS NOT NULL"), "t");
  EXPECT_EQ(count("event"), std::to_string(hostileTexts().size()));
}

TEST_F(DBEventTest, HostileTimeTextOrUnknownClassWritesNothing) {
  queryValue("CREATE TABLE canary (x int); INSERT INTO canary VALUES (42)");
  // Capturing starts before the failing calls, because the log line checked further down is
  // written while they run.
  LogCapture log;
  for (const std::string& time : hostileTexts()) {
    EXPECT_EQ(databaseError([&] { writer_.insertEvent(eventRecord(9, "misc-activity", time), 0); }),
              "Failed to execute pgsql")
        << time;
  }
  // The format is right but the day does not exist: February 2024 has 29 days. Well-formed text
  // alone must not be enough.
  EXPECT_EQ(databaseError([&] { writer_.insertEvent(eventRecord(9, "misc-activity", "2024-02-30 10:00:00"), 0); }),
            "Failed to execute pgsql");
  // The date is valid this time, so the class is the only reason to refuse. The message differs
  // from the one for a bad time: here the complaint is that the insert returned no row.
  EXPECT_EQ(databaseError([&] { writer_.insertEvent(eventRecord(9, "no-such-class", "2024-02-03 10:00:00"), 0); }),
            "Unexpected no returning");
  EXPECT_TRUE(log.contains("Unexpected no returning at insert event"));
  EXPECT_EQ(count("event"), "0");
  EXPECT_EQ(queryValue("SELECT x FROM canary"), "42");
}

TEST_F(DBEventTest, TextThatCannotBeStoredIsRefusedWithNothingLeft) {
  // The length is passed explicitly because construction from a plain C string would stop at the
  // zero byte and keep only "GET ". PostgreSQL text cannot hold that byte.
  const std::string nul("GET \0 /", 7);
  // The byte c3 opens a two-byte UTF-8 sequence, and "(" is not a valid second byte, so the text
  // is malformed.
  const std::string badUtf8 = "caf\xc3(";
  // In the event row: refused before anything is written.
  for (const std::string& name : {nul, badUtf8}) {
    EXPECT_EQ(databaseError([&] { writer_.insertEvent(eventRecord(9, "misc-activity", "2024-06-01 10:00:00", name), 0); }),
              "Failed to execute pgsql");
  }
  EXPECT_EQ(count("event"), "0");
  // In the payload: the event row written first goes again.
  for (const std::string& payload : {nul, badUtf8}) {
    Json::Value record = eventRecord(9, "misc-activity", "2024-06-01 10:00:00");
    // Only the event row exists after this call. The insertEventData call below uses the returned
    // cid to find that row, and has to remove it when the payload is refused.
    record["cid"] = writer_.insertEvent(record, 0);
    record["tcp_sport"] = 80;
    record["data_payload"] = payload;
    EXPECT_EQ(databaseError([&] { writer_.insertEventData(record); }), "Failed to execute pgsql");
  }
  // The TCP port was set so that a tcphdr row belongs to the event too; zero in all four tables
  // shows that no part of it stayed behind.
  for (const char* table : {"event", "iphdr", "tcphdr", "data"}) {
    EXPECT_EQ(count(table), "0") << table;
  }
}

// ---- Whole events ----------------------------------------------------------------

TEST_F(DBEventTest, FailedPacketWriteRemovesTheEventRow) {
  // A field the columns cannot hold: the call leaves the event without
  // packet rows, so its event row goes too.
  Json::Value tooLarge = eventRecord(2, "misc-activity", "2024-06-01 10:00:01");
  tooLarge["cid"] = writer_.insertEvent(tooLarge, 0);
  tooLarge["tcp_sport"] = 1;
  // 1 << 40 is 1099511627776, far beyond a 32-bit integer. The shift is done on a UInt64 because
  // shifting a plain int that far is undefined.
  tooLarge["ip_ttl"] = Json::Value(Json::UInt64(1) << 40);
  LogCapture log;
  EXPECT_EQ(databaseError([&] { writer_.insertEventData(tooLarge); }), "Failed to execute pgsql");
  EXPECT_TRUE(log.contains("Failed to execute pgsql for insert event data"));
  for (const char* table : {"event", "iphdr", "tcphdr"}) {
    EXPECT_EQ(count(table), "0") << table;
  }
}

// A producer that retries the packet write after an uncertain commit finds
// the rows already there: the retry fails, and the complete event it
// wrote first stays whole, whatever parts the retry carries.
TEST_F(DBEventTest, RetriedPacketWriteKeepsTheCompleteEvent) {
  // The retry fields are laid over a copy of the complete record. In "other parts" the null
  // removes the TCP part and a UDP part is added, so a retry that was partly applied would leave a
  // udphdr row.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, Json::Value>> retryFields;
  } cases[] = {
      {"same record", {}},
      {"other parts", {{"tcp_sport", Json::Value()}, {"udp_sport", 7}}},
      {"unstorable field", {{"ip_ttl", Json::Value(Json::UInt64(1) << 40)}}},
  };
  for (const auto& c : cases) {
    Json::Value record = eventRecord(1, "misc-activity", "2024-06-01 10:00:00");
    record["tcp_sport"] = 1;
    record["data_payload"] = "payload";
    const int cid = writeEvent(writer_, record, 0);
    Json::Value retry = record;
    retry["cid"] = cid;
    for (const auto& [key, value] : c.retryFields) {
      retry[key] = value;
    }
    // The error is the same as for a failed first write, but the outcome must differ: there the
    // event row goes, here it already has its packet rows and must stay. A cleanup that deleted by
    // cid alone would destroy a complete event.
    EXPECT_EQ(databaseError([&] { writer_.insertEventData(retry); }), "Failed to execute pgsql") << c.name;
    const std::string where = " WHERE cid = " + std::to_string(cid);
    // Exactly one row in each table rules out both a lost row and a duplicate.
    for (const char* table : {"event", "iphdr", "tcphdr", "data"}) {
      EXPECT_EQ(count(table + where), "1") << c.name << " " << table;
    }
    EXPECT_EQ(count("udphdr" + where), "0") << c.name;
  }
}

TEST_F(DBEventTest, PacketRowsOfAnUnknownOrImpossibleEventAreRefused) {
  // A real event without packet rows is present throughout. It must survive the refusals below,
  // since none of them carries its cid.
  const int cid = writer_.insertEvent(eventRecord(1, "misc-activity", "2024-06-01 10:00:00"), 0);
  // ~0ULL is 18446744073709551615, above the bigint maximum of 9223372036854775807. The last case
  // is a well-formed number that lies 1000 above the only event written here.
  const struct {
    const char* name;
    Json::Value cid;
  } cases[] = {
      {"negative", Json::Value(-5)},
      {"zero", Json::Value(0)},
      {"beyond bigint", Json::Value(Json::UInt64(~0ULL))},
      {"text", Json::Value("7")},
      {"no such event", Json::Value(cid + 1000)},
  };
  for (const auto& c : cases) {
    Json::Value record = eventRecord(1, "misc-activity", "2024-06-01 10:00:00");
    record["cid"] = c.cid;
    EXPECT_EQ(databaseError([&] { writer_.insertEventData(record); }), "Failed to execute pgsql") << c.name;
  }
  EXPECT_EQ(count("iphdr"), "0");
  EXPECT_EQ(count("event"), "1");
}

TEST_F(DBEventTest, DeletingAnEventTakesItsPacketRows) {
  Json::Value record = eventRecord(1, "misc-activity", "2024-06-01 10:00:00");
  record["tcp_sport"] = 1;
  record["data_payload"] = "p";
  const int cid = writeEvent(writer_, record, 0);
  // The row is deleted by plain SQL without going through the writer, so the removal of the packet
  // rows has to come from the database itself.
  queryValue("DELETE FROM event WHERE cid = " + std::to_string(cid));
  for (const char* table : {"iphdr", "tcphdr", "data"}) {
    EXPECT_EQ(count(table), "0") << table;
  }
}

// ---- Numbers and names ------------------------------------------------------------

TEST_F(DBEventTest, MaxEventIdIsZeroWhenEmptyThenTheHighestCid) {
  // An aggregate max over no rows is NULL in SQL; callers get 0 for it instead of an error.
  EXPECT_EQ(writer_.getMaxEventId(), 0);
  writer_.insertEvent(eventRecord(1, "misc-activity", "2024-06-01 10:00:00"), 0);
  // Same content as the first event, yet it gets its own cid: identical events are separate rows.
  const int second = writer_.insertEvent(eventRecord(1, "misc-activity", "2024-06-01 10:00:00"), 0);
  EXPECT_EQ(writer_.getMaxEventId(), second);
}

TEST_F(DBEventTest, EmptyNamesComeFromSignatureThenCopyThenUnknown) {
  // The rule tables refer to a class by its numeric id, so the id is looked up rather than
  // assumed.
  const int classId = std::stoi(queryValue("SELECT sig_class_id FROM sig_class WHERE sig_class_name = 'misc-activity'"));
  queryValue("INSERT INTO signature (sig_sid, sig_rev, sig_name, sig_class_id, sig_action, sig_default_action) "
             "VALUES (100, 2, 'from ruleset', " + std::to_string(classId) + ", 'alert', 'alert')");
  // The first row repeats sid 100 rev 2 under another name, so the test can tell which table wins.
  // The second row has no counterpart in signature, which leaves the copy as the only source.
  queryValue("INSERT INTO modified_signature (sig_sid, sig_rev, sig_class_id, type, raw_sid, raw_rev, sig_name, "
             "sig_action) VALUES (100, 2, " + std::to_string(classId) + ", 1, 100, 2, 'from copy', 'drop'), "
             "(4000001, 1, " + std::to_string(classId) + ", 1, 100, 2, 'copy only', 'drop')");
  auto write = [&](int sigSid, int sigRev, const std::string& name) {
    Json::Value record = eventRecord(sigSid, "misc-activity", "2024-06-01 10:00:00", name);
    record["sig_rev"] = sigRev;
    return std::to_string(writer_.insertEvent(record, 0));
  };
  const std::string fromRuleset = write(100, 2, "");
  const std::string fromCopy = write(4000001, 1, "");
  // Neither rule table holds sid 555, so this event ends at the last fallback.
  const std::string unknown = write(555, 1, "");
  // The sid and revision match a signature row, but the name is not empty, so the back-fill must
  // leave it alone.
  const std::string named = write(100, 2, "kept name");
  writer_.updateEmptySigName();
  auto nameOf = [](const std::string& cid) { return queryValue("SELECT sig_name FROM event WHERE cid = " + cid); };
  EXPECT_EQ(nameOf(fromRuleset), "from ruleset");
  EXPECT_EQ(nameOf(fromCopy), "copy only");
  EXPECT_EQ(nameOf(unknown), "unknown");
  EXPECT_EQ(nameOf(named), "kept name");
  EXPECT_EQ(count("event WHERE sig_name = ''"), "0");
}

TEST_F(DBEventTest, WrongFieldTypesAreRefused) {
  Json::Value textSid = eventRecord(1, "misc-activity", "2024-06-01 10:00:00");
  // Digits in a string are not converted; sig_sid has to be a JSON number.
  textSid["sig_sid"] = "2010935";
  Json::Value numericTime = eventRecord(1, "misc-activity", "2024-06-01 10:00:00");
  // This number is 2024-06-01 10:00:00 UTC in epoch seconds, the same wall-clock time as in the
  // text it replaces. It is refused all the same, because the timestamp must be text.
  numericTime["timestamp"] = 1717236000;
  Json::Value noClass = eventRecord(1, "misc-activity", "2024-06-01 10:00:00");
  noClass.removeMember("sig_class_name");
  // A missing class gives the general failure, not the "no returning" message of an unknown class.
  // The last entry is not even an object; a JSON library exception escaping from it would not be
  // caught by databaseError and would fail the test.
  for (const Json::Value& record : {textSid, numericTime, noClass, Json::Value("not an object")}) {
    EXPECT_EQ(databaseError([&] { writer_.insertEvent(record, 0); }), "Failed to execute pgsql");
  }
  EXPECT_EQ(count("event"), "0");
}

// ---- Database down ---------------------------------------------------------------

TEST_F(DBEventTest, DatabaseDownThrowsFromEveryOperation) {
  // connect() is never called on this object. The operations must report that as a database error.
  DBEvent unconnected;
  Json::Value record = eventRecord(1, "misc-activity", "2024-06-01 10:00:00");
  record["cid"] = 1;
  EXPECT_EQ(databaseError([&] { unconnected.insertEvent(record, 0); }), "Failed to execute pgsql");
  EXPECT_EQ(databaseError([&] { unconnected.insertEventData(record); }), "Failed to execute pgsql");
  EXPECT_EQ(databaseError([&] { unconnected.getMaxEventId(); }), "Failed to execute pgsql");
  EXPECT_EQ(databaseError([&] { unconnected.updateEmptySigName(); }), "Failed to execute pgsql");

  // A server that is not there: connect fails, and so does every write.
  const std::string port = std::getenv("PGPORT") != nullptr ? std::getenv("PGPORT") : "";
  setenv("PGPORT", "1", 1);
  DBEvent down;
  const bool connected = down.connect();
  // The port goes back as soon as the attempt is over and before the result is checked, so that
  // later connections in this process reach the test server again.
  setenv("PGPORT", port.c_str(), 1);
  EXPECT_FALSE(connected);
  EXPECT_EQ(databaseError([&] { down.insertEvent(record, 0); }), "Failed to execute pgsql");
}

}  // namespace
