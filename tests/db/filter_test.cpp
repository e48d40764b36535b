// The event filter's rendered SQL text: every condition, their order, the
// keyword readings word by word, and the escaping of caller text.

#include "db/filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"

namespace {

using KIVO::IPS::Filter;
using KIVO::IPS::IPSParamException;
using KIVO::IPS::SIG_PRIORITY;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;

// These tests set up a Filter through its setters and compare the SQL text it renders, without a
// database. The fixture first writes a clock file naming a zone, because a keyword that can be
// read as a time puts that zone into the SQL. Some tests compare the whole text, so that order and
// spacing count, while others look for single pieces with has() where the rest is pinned elsewhere
// or varies. The last test needs no Filter: it checks the time-of-day helper against every
// possible time.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.writeFile(KIVO::IPS::Paths::kSysconfigClock, "ZONE=Asia/Taipei\n"); }
  // As a member it exists before SetUp writes to it and lasts until the test body has ended.
  ScratchRoot root_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Texts are compared character for character, double spaces included. Lists joined by AND start
// from TRUE and lists joined by OR from FALSE, so pieces can be appended without treating the
// first one specially, and an OR list with no pieces matches nothing.
TEST_F(FilterTest, RendersEachConditionAsItsPiece) {
  // Priority is a column of the class table, so this join appears only when a priority condition
  // is rendered.
  const std::string kClassJoin = "INNER JOIN sig_class USING (sig_class_id)";
  const std::string kDevice = "((mac_src) IN (SELECT mac FROM device WHERE device_name = 'NAME') OR (mac_dst) IN "
                              "(SELECT mac FROM device WHERE device_name = 'NAME'))";
  // Takes the name as it must stand inside the SQL literal, already escaped: John's PC is passed
  // with a backslash before the quote.
  auto device = [&](const std::string& name) {
    std::string text = kDevice;
    // The search resumes behind the inserted name, so a name that itself contains NAME is not
    // replaced again.
    for (size_t at = text.find("NAME"); at != std::string::npos; at = text.find("NAME", at + name.size())) {
      text.replace(at, 4, name);
    }
    return text;
  };
  // Two rules are easy to miss here. setPriority renders "other" like "low", as 3 or 4, while in
  // setMultiPriority "other" means 4 alone. And an action that is not known, including the empty
  // piece between two commas, becomes impact_flag = -1 instead of being dropped, so "bogus" alone
  // does not turn into a filter that selects everything.
  const struct {
    const char* name;
    std::function<void(Filter&)> build;
    std::string expected;
  } cases[] = {
      {"new", [](Filter&) {}, ""},
      {"cleared",
       [](Filter& f) {
         // Three different kinds of condition are set, so clear() has to reset each of them to
         // give the empty text.
         f.setAfterTimestamp(5);
         f.addKeyWord("x");
         f.setDevice("d");
         f.clear();
       },
       ""},
      {"after time", [](Filter& f) { f.setAfterTimestamp(1700000000); }, " WHERE TRUE AND (ts_epoch > 1700000000) "},
      {"before time", [](Filter& f) { f.setBeforeTimestamp(1700000500); }, " WHERE TRUE AND (ts_epoch < 1700000500) "},
      {"event id only grows",
       [](Filter& f) {
         // The largest id wins: after 5, the calls with 3 and -9 change nothing.
         f.setAfterEventId(5);
         f.setAfterEventId(3);
         f.setAfterEventId(-9);
       },
       " WHERE TRUE AND (cid > 5) "},
      {"priority high", [](Filter& f) { f.setPriority(KIVO::IPS::SIG_PRIORITY_HIGH); },
       kClassJoin + " WHERE TRUE AND (sig_priority = 1) "},
      {"priority low takes 3 and 4", [](Filter& f) { f.setPriority(KIVO::IPS::SIG_PRIORITY_LOW); },
       kClassJoin + " WHERE TRUE AND (sig_priority = 3 OR sig_priority = 4) "},
      {"priority other as low", [](Filter& f) { f.setPriority(KIVO::IPS::SIG_PRIORITY_OTHER); },
       kClassJoin + " WHERE TRUE AND (sig_priority = 3 OR sig_priority = 4) "},
      {"all three levels are no condition",
       [](Filter& f) { f.setMultiPriority({KIVO::IPS::SIG_PRIORITY_LOW, KIVO::IPS::SIG_PRIORITY_HIGH,
                                           KIVO::IPS::SIG_PRIORITY_MEDIUM}); },
       " WHERE TRUE "},
      {"high and other",
       [](Filter& f) { f.setMultiPriority({KIVO::IPS::SIG_PRIORITY_HIGH, KIVO::IPS::SIG_PRIORITY_OTHER}); },
       kClassJoin + " WHERE TRUE AND (sig_priority = 1 OR sig_priority = 4) "},
      {"low and medium",
       [](Filter& f) { f.setMultiPriority({KIVO::IPS::SIG_PRIORITY_LOW, KIVO::IPS::SIG_PRIORITY_MEDIUM}); },
       kClassJoin + " WHERE TRUE AND (sig_priority = 3 OR sig_priority = 4 OR sig_priority = 2) "},
      {"both actions", [](Filter& f) { f.setAction("alert,drop"); },
       " WHERE TRUE AND ( FALSE  OR impact_flag = 0 OR impact_flag = 32) "},
      {"unknown action", [](Filter& f) { f.setAction("bogus"); }, " WHERE TRUE AND ( FALSE  OR impact_flag = -1) "},
      {"empty action piece", [](Filter& f) { f.setAction("alert,,drop"); },
       " WHERE TRUE AND ( FALSE  OR impact_flag = 0 OR impact_flag = -1 OR impact_flag = 32) "},
      {"device with quote", [](Filter& f) { f.setDevice("John's PC"); }, " WHERE TRUE AND " + device("John\\'s PC")},
      {"device with backslash and percent", [](Filter& f) { f.setDevice("a\\b 50%"); },
       " WHERE TRUE AND " + device("a\\\\b 50%")},
      {"device removed", [](Filter& f) {
         // An empty name takes the device condition away and leaves the filter empty again, rather
         // than looking for a device without a name.
         f.setDevice("x");
         f.setDevice("");
       },
       ""},
      {"both addresses",
       [](Filter& f) {
         // Both addresses share one subselect on iphdr and must both hold; the outer WHERE gets no
         // condition of its own.
         f.setSrcIp("192.168.1.10");
         f.setDstIp("8.8.8.8");
       },
       "INNER JOIN (SELECT sid, cid FROM event INNER JOIN iphdr USING (sid, cid) WHERE TRUE  AND  "
       "host(ip_src::inet) = '192.168.1.10' AND  host(ip_dst::inet) = '8.8.8.8') AS ip_filter USING (sid, cid) "
       "WHERE TRUE "},
      {"every condition in order",
       [](Filter& f) {
         // The setters are called in another order than the text shows, which proves the order is
         // fixed by the rendering: first the joins for keyword, address and class, then id,
         // priority, times, action and device. setPriority and setMultiPriority are kept apart and
         // both rendered, here as 1 and 2, which no row can satisfy together; only the text
         // matters.
         f.setDevice("d");
         f.setAction("drop");
         f.setBeforeTimestamp(20);
         f.setAfterTimestamp(10);
         f.setMultiPriority({KIVO::IPS::SIG_PRIORITY_MEDIUM});
         f.setPriority(KIVO::IPS::SIG_PRIORITY_HIGH);
         f.setAfterEventId(7);
         f.setDstIp("1.2.3.4");
         f.addKeyWord("zz");
       },
       "INNER JOIN ((SELECT sid, cid FROM event WHERE FALSE  OR (FALSE  OR (FALSE  OR (sig_name ILIKE '%zz%') )) OR "
       "(mac_src IN (SELECT mac FROM device WHERE FALSE  OR (device_name ILIKE '%zz%') ) OR mac_dst IN (SELECT mac "
       "FROM device WHERE FALSE  OR (device_name ILIKE '%zz%') ))))"
       " AS keyword_filter USING (sid, cid)"
       "INNER JOIN (SELECT sid, cid FROM event INNER JOIN iphdr USING (sid, cid) WHERE TRUE  AND  "
       "host(ip_dst::inet) = '1.2.3.4') AS ip_filter USING (sid, cid)" +
           kClassJoin +
           " WHERE TRUE AND (cid > 7) AND (sig_priority = 1) AND (sig_priority = 2) AND (ts_epoch > 10) AND "
           "(ts_epoch < 20) AND ( FALSE  OR impact_flag = 32) AND " +
           device("d")},
  };
  for (const auto& c : cases) {
    Filter filter;
    c.build(filter);
    EXPECT_EQ(filter.toString(), c.expected) << c.name;
    // Empty means that no text is rendered, not that nothing is restricted: the case with all
    // three levels yields " WHERE TRUE " and so counts as not empty.
    EXPECT_EQ(filter.isEmpty(), c.expected.empty()) << c.name;
  }
}

TEST_F(FilterTest, KeywordEightyHasEveryReadingButActionAndProtocol) {
  Filter filter;
  filter.addKeyWord("80");
  // Each table contributes its own set of (sid, cid) keys. UNION drops repeated keys, so an event
  // matched by name, address and port at once is still joined only once. The timestamp is
  // converted to the zone from the clock file before matching, because the word is meant as local
  // time.
  EXPECT_EQ(filter.toString(),
            "INNER JOIN ((SELECT sid, cid FROM event WHERE FALSE  OR (FALSE  OR (FALSE  OR (sig_name ILIKE '%80%') ) "
            "OR (to_char(timestamp::timestamptz at time zone 'Asia/Taipei','YYYY-MM-DD HH24:MI:SS')LIKE '%80%') ) OR "
            "(mac_src IN (SELECT mac FROM device WHERE FALSE  OR (device_name ILIKE '%80%') ) OR mac_dst IN (SELECT "
            "mac FROM device WHERE FALSE  OR (device_name ILIKE '%80%') )))UNION SELECT sid, cid FROM iphdr WHERE "
            "FALSE  OR (FALSE  OR (host(ip_src::inet) LIKE '%80%')  OR (host(ip_dst::inet) LIKE '%80%') )UNION "
            "SELECT sid, cid FROM tcphdr WHERE FALSE  OR (FALSE OR (tcp_sport::text LIKE '%80%') OR "
            "(tcp_dport::text LIKE '%80%') )UNION SELECT sid, cid FROM udphdr WHERE FALSE  OR (FALSE OR "
            "(udp_sport::text LIKE '%80%') OR (udp_dport::text LIKE '%80%') )) AS keyword_filter USING (sid, cid) "
            "WHERE TRUE ");
}

TEST_F(FilterTest, CountAndPageRenderingsDifferOnlyInTheKeywordCondition) {
  // Without keywords all three renderings are one text.
  Filter plain;
  plain.setPriority(KIVO::IPS::SIG_PRIORITY_LOW);
  plain.setDevice("d");
  plain.setAfterTimestamp(10);
  EXPECT_EQ(plain.toStringForCount(), plain.toString());
  EXPECT_EQ(plain.toStringForPage(), plain.toString());

  // The keyword condition comes first after " WHERE TRUE "; joins and the
  // other conditions are those of toString().
  Filter filter;
  // One keyword plus an address, a priority and an action, so that both joins and conditions stand
  // around the place where the keyword condition has to go.
  filter.addKeyWord("80");
  filter.setDstIp("1.2.3.4");
  filter.setPriority(KIVO::IPS::SIG_PRIORITY_HIGH);
  filter.setAction("drop");
  const std::string joined = filter.toString();
  // The last " WHERE TRUE " is wanted, since the address subselect contains an earlier one. Its
  // length is 12, so rest begins at "AND (sig_priority = 1)".
  const std::string rest = joined.substr(joined.rfind(" WHERE TRUE ") + 12);
  const std::string joins = "INNER JOIN (SELECT sid, cid FROM event INNER JOIN iphdr USING (sid, cid) WHERE TRUE  AND  "
                            "host(ip_dst::inet) = '1.2.3.4') AS ip_filter USING (sid, cid)INNER JOIN sig_class USING "
                            "(sig_class_id) WHERE TRUE AND ";
  for (const std::string& text : {filter.toStringForCount(), filter.toStringForPage()}) {
    // With position 0, rfind can match only at the very start. As joins ends in " WHERE TRUE AND
    // ", this also pins the keyword condition to the first place, and the next check pins what
    // follows it.
    EXPECT_EQ(text.rfind(joins, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - rest.size()), rest) << text;
    EXPECT_FALSE(has(text, "keyword_filter")) << text;
  }

  // Counting: one set of keys; names and addresses matched once per
  // distinct value, the time ("80" can only stand in its date) read only
  // on the days whose date holds the word, the devices only when a name
  // matches; each packet table is a part of the set.
  const std::string count = filter.toStringForCount();
  // The recursive query walks the distinct names: it starts at the smallest and each step fetches
  // the next larger one, so names A, A, B give A, B and then NULL, which ends the walk and matches
  // no pattern. Names longer than 1000 bytes are left out of the walk and matched row by row in
  // the next part; the two length conditions must stay complementary, or events would be missed.
  // The expected text stops before the source of the days, which is not pinned here.
  EXPECT_TRUE(has(count, "AND (sid, cid) IN (SELECT sid, cid FROM event WHERE octet_length(sig_name) <= 1000 AND "
                         "sig_name = ANY (ARRAY(SELECT sig_name FROM (WITH RECURSIVE distinct_values (sig_name) AS "
                         "(SELECT min(sig_name) FROM event WHERE octet_length(sig_name) <= 1000 UNION ALL SELECT "
                         "(SELECT min(sig_name) FROM event WHERE octet_length(sig_name) <= 1000 AND sig_name > "
                         "distinct_values.sig_name) FROM distinct_values WHERE distinct_values.sig_name IS NOT NULL) "
                         "SELECT sig_name FROM distinct_values) AS distinct_values WHERE FALSE  OR (FALSE  OR "
                         "(sig_name ILIKE '%80%') ))) UNION SELECT sid, cid FROM event WHERE octet_length(sig_name) > "
                         "1000 AND (FALSE  OR (FALSE  OR (sig_name ILIKE '%80%') )) UNION SELECT sid, cid FROM event "
                         "JOIN (SELECT min(day) AS first_day, max(day) AS last_day FROM "));
  EXPECT_TRUE(has(count, " UNION SELECT sid, cid FROM event WHERE EXISTS (SELECT 1 FROM device WHERE FALSE  OR "
                         "(device_name ILIKE '%80%') ) AND (mac_src IN "));
  // Source and destination each get their own walk over distinct addresses, so the pattern is
  // tried once per address and not once per packet.
  EXPECT_TRUE(has(count, " UNION SELECT sid, cid FROM iphdr WHERE ip_src = ANY (ARRAY(SELECT ip_src FROM (WITH "
                         "RECURSIVE distinct_values (ip_src) AS (SELECT min(ip_src) FROM iphdr UNION ALL SELECT (SELECT "
                         "min(ip_src) FROM iphdr WHERE ip_src > distinct_values.ip_src) FROM distinct_values WHERE "
                         "distinct_values.ip_src IS NOT NULL) SELECT ip_src FROM distinct_values) AS distinct_values "
                         "WHERE FALSE  OR (host(ip_src::inet) LIKE '%80%'))) UNION SELECT sid, cid FROM iphdr WHERE ip_dst = "
                         "ANY (ARRAY("));
  // Ports are matched directly on the rows, without a walk over distinct values.
  for (const char* table : {"tcphdr", "udphdr"}) {
    EXPECT_TRUE(has(count, std::string(" UNION SELECT sid, cid FROM ") + table + " WHERE FALSE ")) << table;
  }
  Filter protocol;
  protocol.addKeyWord("tcp");
  EXPECT_TRUE(has(protocol.toStringForCount(), " UNION SELECT sid, cid FROM iphdr WHERE FALSE  OR (ip_proto= 6) )"));
  // A page: each packet table's row of the event at hand.
  const std::string page = filter.toStringForPage();
  // The alias list renames the first two columns of the packet table, so the bare sid and cid in
  // the subquery refer to the outer event. Without it, sid would mean the packet table's own
  // column and the comparison would hold for each of its rows. This relies on sid and cid being
  // the first two columns of these tables.
  for (const char* table : {"iphdr", "tcphdr", "udphdr"}) {
    EXPECT_TRUE(has(page, std::string(" OR EXISTS (SELECT 1 FROM ") + table +
                              " AS keyword_row (keyword_sid, keyword_cid) WHERE keyword_sid = sid AND keyword_cid = "
                              "cid AND (FALSE "))
        << table;
  }

  // A word no packet table reads is a plain condition on the event row.
  Filter text;
  // "trojan" can only be part of an event or device name, so no key set or EXISTS is needed and
  // both renderings come out the same.
  text.addKeyWord("trojan");
  const std::string expected = " WHERE TRUE AND (FALSE  OR (FALSE  OR (FALSE  OR (sig_name ILIKE '%trojan%') )) OR "
                               "(mac_src IN (SELECT mac FROM device WHERE FALSE  OR (device_name ILIKE '%trojan%') ) "
                               "OR mac_dst IN (SELECT mac FROM device WHERE FALSE  OR (device_name ILIKE '%trojan%') "
                               "))) ";
  EXPECT_EQ(text.toStringForCount(), expected);
  EXPECT_EQ(text.toStringForPage(), expected);
}

TEST_F(FilterTest, EachWordGetsTheReadingsItCanHave) {
  // A plain number is read as an address part up to 255 and as a port up to 65535, so 255 and 256
  // differ only in the address column. Numbers too long for an integer must be refused for both,
  // not wrap into range. In dotted words each part obeys the same limit, and a leading dot is
  // allowed. A time needs at least one digit beside colons or hyphens. Action and protocol words
  // must match in exact case.
  const struct {
    const char* word;
    bool time, action, protocol, address, ports;
  } cases[] = {
      {"80", true, false, false, true, true},
      {"8080", true, false, false, false, true},
      {"70000", true, false, false, false, false},
      {"99999999999999999999999", true, false, false, false, false},
      {"255", true, false, false, true, true},
      {"256", true, false, false, false, true},
      {"tcp", false, false, true, false, false},
      {"ipv6-icmp", false, false, true, false, false},
      {"TCP", false, false, false, false, false},
      {"192.168.1", false, false, false, true, false},
      {"10.0.0.1", false, false, false, true, false},
      {".5", false, false, false, true, false},
      {"300.1", false, false, false, false, false},
      {"1.99999999999999999999", false, false, false, false, false},
      {"drop", false, true, false, false, false},
      {"alert", false, true, false, false, false},
      {"Drop", false, false, false, false, false},
      {"12:30", true, false, false, false, false},
      {"2024-05", true, false, false, false, false},
      {"-5", true, false, false, false, false},
      {":5", true, false, false, false, false},
      {":", false, false, false, false, false},
      {"-", false, false, false, false, false},
      {"12a", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    Filter filter;
    filter.addKeyWord(c.word);
    const std::string text = filter.toStringKeyWords();
    const std::string w = c.word;
    // Names can hold any text, so these two readings are expected for each word.
    EXPECT_TRUE(has(text, "(sig_name ILIKE '%" + w + "%')")) << w;
    EXPECT_TRUE(has(text, "(device_name ILIKE '%" + w + "%')")) << w;
    EXPECT_EQ(has(text, "to_char("), c.time) << w;
    // The keyword pieces have no space before the equals sign, unlike those of setAction, so the
    // searched text must keep that spelling.
    EXPECT_EQ(has(text, "(impact_flag= "), c.action) << w;
    EXPECT_EQ(has(text, "(ip_proto= "), c.protocol) << w;
    EXPECT_EQ(has(text, "host(ip_src::inet) LIKE"), c.address) << w;
    EXPECT_EQ(has(text, "tcp_sport::text LIKE"), c.ports) << w;
    EXPECT_EQ(has(text, "udp_dport::text LIKE"), c.ports) << w;
    // Addresses and protocols both live in iphdr, while ports are in the TCP and UDP tables and do
    // not count here.
    EXPECT_EQ(filter.hasIPTableKeyword(), c.address || c.protocol) << w;
  }
  Filter drop;
  // The table above only checks that a reading is present; these two words pin the numbers, 32 for
  // drop and 6 for tcp.
  drop.addKeyWord("drop");
  EXPECT_TRUE(has(drop.toStringKeyWords(), "(impact_flag= 32) "));
  Filter tcp;
  tcp.addKeyWord("tcp");
  EXPECT_TRUE(has(tcp.toStringKeyWords(), "UNION SELECT sid, cid FROM iphdr WHERE FALSE  OR (ip_proto= 6) )"));
}

TEST_F(FilterTest, TwoKeywordsShareTheConditions) {
  Filter filter;
  filter.addKeyWord("tcp");
  filter.addKeyWord("Kitchen");
  // Both words go into one device subselect for each MAC column, joined by OR, instead of one
  // subselect per word.
  EXPECT_EQ(filter.toStringDeviceTableConditionForKeyword(),
            "(mac_src IN (SELECT mac FROM device WHERE FALSE  OR (device_name ILIKE '%tcp%')  OR (device_name ILIKE "
            "'%Kitchen%') ) OR mac_dst IN (SELECT mac FROM device WHERE FALSE  OR (device_name ILIKE '%tcp%')  OR "
            "(device_name ILIKE '%Kitchen%') ))");
  // On the event row each word keeps its own group, because the readings inside a group depend on
  // the word.
  EXPECT_EQ(filter.toStringEventTableConditionForKeyword(),
            "(FALSE  OR (FALSE  OR (sig_name ILIKE '%tcp%') ) OR (FALSE  OR (sig_name ILIKE '%Kitchen%') ))");
}

TEST_F(FilterTest, KeywordsMatchTheirSpecialCharactersLiterally) {
  // Stored as LIKE patterns inside literals read with backslash escapes:
  // "\\%" in the text is the pattern \% (a percent sign), "\\\\" the
  // pattern \\ (a backslash).
  const struct {
    // Three layers unfold here. For a backslash, the source's eight backslashes are four in the
    // rendered text; the SQL literal reads them as two, and LIKE takes those as one plain
    // backslash. A quote is escaped for the literal only, since it means nothing to LIKE. The
    // outer percent signs are the wildcards.
    const char* word;
    const char* pattern;
  } cases[] = {{"%", "%\\\\%%"}, {"_", "%\\\\_%"}, {"\\", "%\\\\\\\\%"}, {"'", "%\\'%"}, {"a'b%", "%a\\'b\\\\%%"}};
  for (const auto& c : cases) {
    Filter filter;
    filter.addKeyWord(c.word);
    EXPECT_TRUE(has(filter.toString(), std::string("(sig_name ILIKE '") + c.pattern + "')")) << c.word;
  }
}

TEST_F(FilterTest, MissingZoneFileFallsBackToTheOffset) {
  // Overwrites the zone from SetUp with an empty file, before the keyword is rendered.
  root_.writeFile(KIVO::IPS::Paths::kSysconfigClock, "");
  LogCapture log;
  Filter filter;
  // The word must be one with a time reading, as the zone is used only there.
  filter.addKeyWord("12:30");
  // The number of seconds between this piece and the next depends on the machine's offset, so it
  // is left out of both checks.
  EXPECT_TRUE(has(filter.toString(), "(to_char(timestamp + INTERVAL '"));
  EXPECT_TRUE(has(filter.toString(), " second','YYYY-MM-DD HH24:MI:SS')LIKE '%12:30%') "));
  EXPECT_TRUE(log.contains("Failed to get timezone use time interval instead"));
}

TEST_F(FilterTest, EmptyKeywordIsRefusedWithALogLine) {
  LogCapture log;
  Filter filter;
  // An empty word would match everything as a pattern; it is logged and ignored, without an
  // exception.
  filter.addKeyWord("");
  EXPECT_TRUE(filter.isEmpty());
  EXPECT_TRUE(log.contains("Try to add empty key word to filter"));
  // The explicit length keeps the zero byte in the string; built from the literal alone it would
  // end after "a" and be accepted.
  EXPECT_THROW(filter.addKeyWord(std::string("a\0b", 3)), IPSParamException);
  EXPECT_THROW(filter.setDevice(std::string("a\0b", 3)), IPSParamException);
  // A refused value must leave no trace, so the filter is still empty after both exceptions.
  EXPECT_TRUE(filter.isEmpty());
}

TEST_F(FilterTest, AddressesMustBeDottedIPv4) {
  Filter filter;
  // Set first, so that the checks after the loop can show that a refused address does not disturb
  // the one already stored.
  filter.setSrcIp("10.0.0.1");
  for (const char* bad : {"10.0.0", "256.1.1.1", "10.0.0.1'", "' OR TRUE --", "::1", "10.0.0.1 ", "a.b.c.d"}) {
    EXPECT_THROW(filter.setSrcIp(bad), IPSParamException) << bad;
    EXPECT_THROW(filter.setDstIp(bad), IPSParamException) << bad;
  }
  EXPECT_TRUE(has(filter.toString(), "host(ip_src::inet) = '10.0.0.1'"));
  // No valid destination was ever given, so any trace of ip_dst would come from a refused call.
  EXPECT_FALSE(has(filter.toString(), "ip_dst"));
  // As with the device, an empty string removes the condition and is not treated as a malformed
  // address.
  filter.setSrcIp("");
  EXPECT_TRUE(filter.isEmpty());
}

TEST_F(FilterTest, PriorityVocabulary) {
  Filter filter;
  // Levels 0 to 3 map to themselves; anything else, negative values included, becomes "other".
  for (int level = 0; level <= 3; ++level) {
    EXPECT_EQ(filter.getSigPriority(level), level);
  }
  for (int level : {4, 5, -1, 100}) {
    EXPECT_EQ(filter.getSigPriority(level), KIVO::IPS::SIG_PRIORITY_OTHER) << level;
  }
  const struct {
    const char* text;
    bool ok;
    int priority;
  } cases[] = {{"high", true, 1}, {"medium", true, 2}, {"low", true, 3}, {"High", false, 0}, {"", false, 0}};
  for (const auto& c : cases) {
    // Starts at medium so that a failed match is seen to reset it: "High" and "" must leave 0
    // here, not the old value.
    SIG_PRIORITY out = KIVO::IPS::SIG_PRIORITY_MEDIUM;
    EXPECT_EQ(filter.getMatchedSeverity(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.priority) << c.text;
  }
  filter.setMultiPriority({KIVO::IPS::SIG_PRIORITY_HIGH, KIVO::IPS::SIG_PRIORITY_LOW});
  EXPECT_FALSE(filter.isSigPriorityEqualToAll());
  // The order and the repeated "low" make no difference; what counts is that high, medium and low
  // are all present.
  filter.setMultiPriority({KIVO::IPS::SIG_PRIORITY_HIGH, KIVO::IPS::SIG_PRIORITY_LOW, KIVO::IPS::SIG_PRIORITY_MEDIUM,
                           KIVO::IPS::SIG_PRIORITY_LOW});
  EXPECT_TRUE(filter.isSigPriorityEqualToAll());
}

// Whether a word can stand in a time of day, against every time of day
// written out: each word of up to two letters over the letters a
// date-like word holds, and longer words on and beside the fields' limits.
TEST(KeywordTimeOfDayTest, AgreesWithEveryTimeOfDayWrittenOut) {
  // Holds all 86400 times of a day, so whether a word can occur is found by plain search.
  std::vector<std::string> times;
  char text[40];  // room for any three ints: at -O1 the compiler cannot see the bounds
  for (int hour = 0; hour < 24; ++hour) {
    for (int minute = 0; minute < 60; ++minute) {
      for (int second = 0; second < 60; ++second) {
        std::snprintf(text, sizeof(text), "%02d:%02d:%02d", hour, minute, second);
        times.emplace_back(text);
      }
    }
  }
  const std::string letters = "0123456789:-";
  std::vector<std::string> words;
  // Twelve letters give 12 single words and 144 pairs.
  for (const char a : letters) {
    words.emplace_back(1, a);
    for (const char b : letters) words.push_back(std::string(1, a) + b);
  }
  // Some of these look wrong but fit: "24:00" stands in 00:24:00 as minute and second, and
  // "9:59:5" in 19:59:50. "23:60" and "5:60" do not fit because no field reaches 60, and
  // "23:59:590" is longer than any time.
  for (const char* word : {"80", "1980", "2024-05", "12:30", "23:59:59", "00:00:00", "24:00", "23:60", "9:59:5",
                           "5:60", ":59:", "0:0", "19:5", "235", "595", "5959", "23:59:590", "2:3"}) {
    words.emplace_back(word);
  }
  for (const std::string& word : words) {
    bool written = false;
    for (const std::string& time : times) {
      if (time.find(word) != std::string::npos) {
        written = true;
        break;
      }
    }
    // The answers must agree both ways: a word found in some time has to be accepted, and one
    // found in none has to be refused.
    EXPECT_EQ(KIVO::IPS::keywordFitsTimeOfDay(word), written) << word;
  }
}

}  // namespace
