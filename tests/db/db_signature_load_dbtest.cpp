// Bulk load of rule records into table signature through the CSV staging
// file and a server-side COPY.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/db/signature_db_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"
#include "utils/string_utils.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::IPSDataBaseException;
using KIVO::IPS::_rule_info;
namespace Paths = KIVO::IPS::Paths;

// Returns the whole content unchanged. A file that cannot be opened gives an empty string, the
// same as an empty file, so a caller that must tell them apart has to check existence separately.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat looks at the name itself and does not follow a link, so a dangling symlink counts as
// existing. Any lstat error, not just a missing name, gives false.
bool pathExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

using SignatureLoadTest = SignatureDbTest;

TEST_F(SignatureLoadTest, WritesTheCsvLineOfARule) {
  // The id is set by hand so that the expected line can hold a known number: the class name of the
  // rule has to come out as 7.
  sql("INSERT INTO sig_class (sig_class_id, sig_class_name) VALUES (7, 'trojan-activity')");
  _rule_info r = rule(1234, 3, "ET TEST x", "trojan-activity");
  r.references = {"cve,2020-1"};
  const std::string path = root.path("/var/db/kivozeb-database/staging.csv");

  db.ruleListToDbCsvFile({r}, path);

  // The COPY statement names no columns, so fields are matched by position and their order here
  // must be that of the table. The class name has become 7, alert appears as both action and
  // default action, and the single reference has gained a closing semicolon. The raw rule needs no
  // quotes, since base64 output holds neither commas nor quotes.
  EXPECT_EQ(readAll(path),
            "\"1234\",3,\"ET TEST x\",7,alert,alert,\"tcp\",\"$HOME_NET\",\"$EXTERNAL_NET\",\"any\",\"80\",false,"
            "\"cve,2020-1;\"," +
                KIVO::IPS::Utils::encode64(r.raw_rule) + ",true\n");
  struct stat info;
  // ASSERT, because info holds nothing usable when stat fails. The mask on the next check drops
  // the file type bits and keeps the permissions.
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "the server reads the file as its own user";
}

TEST_F(SignatureLoadTest, StoresEveryColumnOfTheRule) {
  addClasses({"trojan-activity"});
  _rule_info r = rule(2001, 4, "ET TEST columns", "trojan-activity", KIVO::IPS::RULES_ACTION_DROP);
  r.ip_proto = "udp";
  // Address and port lists contain the CSV delimiter themselves, so they survive only as quoted
  // fields.
  r.ip_src = "[10.0.0.1,10.0.0.2]";
  r.port_src = "[1024:,!2000]";
  r.ip_dst = "!$HOME_NET";
  r.port_dst = "[80,443]";
  r.noalert = true;
  // The second reference has commas of its own. Both are joined into one column, each followed by
  // a semicolon: "cve,2020-1;url,a,b;".
  r.references = {"cve,2020-1", "url,a,b"};

  db.insertSignature({r});

  // concat_ws leaves out NULL arguments together with their separator, so a column loaded as NULL
  // would shorten the string and fail the comparison.
  EXPECT_EQ(sql("SELECT concat_ws('|', sig_sid, sig_rev, sig_name, sig_class_id, sig_action, sig_default_action, "
                "sig_protocol, sig_ip_src, sig_ip_dst, sig_port_src, sig_port_dst, sig_noalert, sig_ref, sig_using) "
                "FROM signature"),
            "2001|4|ET TEST columns|1|drop|drop|udp|[10.0.0.1,10.0.0.2]|!$HOME_NET|[1024:,!2000]|[80,443]|t|"
            "cve,2020-1;url,a,b;|t");
  EXPECT_EQ(sql("SELECT encode(decode(sig_raw_rule, 'base64'), 'hex') FROM signature"), hex(r.raw_rule));
}

// Texts that CSV quoting, the server's string handling or a careless
// escaper could alter. Each is stored and must read back byte for byte.
TEST_F(SignatureLoadTest, StoresAwkwardTextsByteForByte) {
  // Several entries have a meaning to COPY. A backslash and dot is its end-of-data marker, a
  // backslash and N is NULL in its text format, and an unquoted empty field is NULL in CSV.
  // Quotes, commas and backslashes at the end of a text test where a quoted field stops.
  const std::vector<std::string> messages = {
      "ET TEST \"quoted\" word",
      "\"",
      "\"\"",
      "a,b,c",
      "back\\slash",
      "trailing backslash\\",
      "\\\"",
      "\\\\",
      "it's",
      "\\'",
      "semi;colon",
      "  padded  ",
      "\\.",
      "\\N",
      "NULL",
      "",
      "tab\there",
      "utf-8 \xc3\xbc \xe2\x9c\x93",
      "ET WEB_SERVER Possible XSS Attempt (\\x3cscript\\x3e) in \"URI\", 'x'",
  };
  addClasses({"misc-activity"});
  std::list<_rule_info> rules;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Sids run from 100 to 118 for the 19 texts. They must differ, since a repeated (sid, rev)
    // fails the whole load, and they let the checks below find each row.
    _rule_info r = rule(100 + static_cast<int>(i), 1, messages[i], "misc-activity");
    // Each text is tried in the address and reference columns as well as the name. The added
    // quotes make even the empty text produce a field with quotes inside it.
    r.ip_src = "[\"" + messages[i] + "\"]";
    r.references = {"url," + messages[i]};
    rules.push_back(r);
  }

  db.insertSignature(rules);

  // Stops the test if a row is missing, because the queries per rule below rely on each sid being
  // there.
  ASSERT_EQ(count("true"), static_cast<int>(messages.size()));
  for (const _rule_info& r : rules) {
    SCOPED_TRACE(r.msg);
    const std::string where = " FROM signature WHERE sig_sid = " + r.sid;
    // Comparing hex of the UTF-8 bytes keeps padding, tabs and backslashes visible and independent
    // of how a query result is printed. The text with a single double quote, for example, must
    // read back as 22.
    EXPECT_EQ(sql("SELECT encode(convert_to(sig_name, 'UTF8'), 'hex')" + where), hex(r.msg));
    EXPECT_EQ(sql("SELECT encode(convert_to(sig_ip_src, 'UTF8'), 'hex')" + where), hex(r.ip_src));
    EXPECT_EQ(sql("SELECT encode(convert_to(sig_ref, 'UTF8'), 'hex')" + where), hex(r.references[0] + ";"));
    EXPECT_EQ(sql("SELECT encode(decode(sig_raw_rule, 'base64'), 'hex')" + where), hex(r.raw_rule));
  }
}

TEST_F(SignatureLoadTest, ClasstypeMissingFromSigClassGetsClassIdZero) {
  addClasses({"trojan-activity"});
  // An unknown class does not reject its rule: both rows are loaded, and only the class id tells
  // them apart.
  db.insertSignature({rule(1, 1, "known", "trojan-activity"), rule(2, 1, "unknown", "no-such-class")});

  EXPECT_EQ(sql("SELECT sig_class_id FROM signature WHERE sig_sid = 1"), "1");
  EXPECT_EQ(sql("SELECT sig_class_id FROM signature WHERE sig_sid = 2"), "0");
}

TEST_F(SignatureLoadTest, EmptyRawLineLoadsAsEmptyText) {
  _rule_info r = rule(5, 1, "no line", "others");
  r.raw_rule.clear();
  db.insertSignature({r});
  // In SQL, NULL = '' yields NULL and not true, so a result of t shows that the column holds empty
  // text rather than NULL.
  EXPECT_EQ(sql("SELECT sig_raw_rule = '' FROM signature WHERE sig_sid = 5"), "t");
}

TEST_F(SignatureLoadTest, EmptyListLoadsNothingAndLeavesNoFile) {
  db.insertSignature({});
  EXPECT_EQ(count("true"), 0);
  EXPECT_FALSE(root.exists(Paths::kSignatureCsv));
}

TEST_F(SignatureLoadTest, StagingFileIsRemovedAfterALoad) {
  db.insertSignature({rule(1, 1, "one", "others")});
  EXPECT_EQ(count("true"), 1);
  EXPECT_FALSE(root.exists(Paths::kSignatureCsv));
}

TEST_F(SignatureLoadTest, StaleStagingFileIsReplaced) {
  // The planted line has the same 14 fields as a real one. If the load appended to the file
  // instead of replacing it, "stale" would turn up among the names.
  root.writeFile(Paths::kSignatureCsv, "\"999\",1,\"stale\",0,alert,alert,\"\",\"\",\"\",\"\",\"\",false,\"\",,true\n");
  db.insertSignature({rule(1, 1, "fresh", "others")});
  EXPECT_EQ(sql("SELECT string_agg(sig_name, ',') FROM signature"), "fresh");
  EXPECT_FALSE(root.exists(Paths::kSignatureCsv));
}

// Anyone may create files in the staging folder. A staging file another
// user put there gives the load nothing of that user's; a lock file of that
// user, which it could hold for ever, is refused with the lock's name.
TEST_F(SignatureLoadTest, FilesOfAnotherUserAtTheStagingNames) {
  const std::string lock = root.path(Paths::kSignatureCsv) + ".lock";
  ASSERT_TRUE(kivozeb::test::plantFile(root.path(Paths::kSignatureCsv),
                                       "\"999\",1,\"planted\",0,alert,alert,\"\",\"\",\"\",\"\",\"\",false,\"\",,true\n"));
  db.insertSignature({rule(1, 1, "fresh", "others")});
  EXPECT_EQ(sql("SELECT string_agg(sig_name, ',') FROM signature"), "fresh");
  EXPECT_FALSE(root.exists(Paths::kSignatureCsv));

  // The first load may have left a lock file of its own under this name. It has to go so that the
  // other user's file can take its place.
  std::remove(lock.c_str());
  // Mode 0666 lets everyone open the file, so the refusal has to come from its owner, as the log
  // text checked below says, and not from a denied open.
  ASSERT_TRUE(kivozeb::test::plantFile(lock, "", 0666));
  LogCapture log;
  try {
    db.insertSignature({rule(2, 1, "second", "others")});
    ADD_FAILURE() << "no exception";
  } catch (const IPSDataBaseException& e) {
    // The exception carries just the general staging message; the reason, with the path of the
    // lock, is found in the log.
    EXPECT_STREQ(e.what(), "Failed to convert rule list to db csv file");
  }
  EXPECT_TRUE(log.contains("Refused lock file [" + lock + "]: owned by uid"));
  EXPECT_EQ(sql("SELECT string_agg(sig_name, ',') FROM signature"), "fresh");
}

// A link planted at the staging path must neither be written through nor
// make the server read another file.
TEST_F(SignatureLoadTest, PlantedSymlinkIsNotFollowed) {
  struct Case {
    const char* name;
    int sid;
    bool targetExists;
  };
  for (const Case& c : {Case{"link to an existing file", 1, true}, Case{"dangling link", 2, false}}) {
    SCOPED_TRACE(c.name);
    const std::string victim = root.path("/victim.txt");
    // Clears the target left by the previous case. Without this the second link would point to an
    // existing file and not dangle.
    std::remove(victim.c_str());
    if (c.targetExists) {
      root.writeFile("/victim.txt", "precious\n");
    }
    // symlink fails if the name is taken, so this also relies on the previous case's load having
    // removed its staging file.
    ASSERT_EQ(symlink(victim.c_str(), root.path(Paths::kSignatureCsv).c_str()), 0);

    db.insertSignature({rule(c.sid, 1, "loaded", "others")});

    // Rows of the first case stay in the table, so each case has a sid of its own and counts just
    // that one.
    EXPECT_EQ(count("sig_sid = " + std::to_string(c.sid)), 1);
    EXPECT_FALSE(root.exists(Paths::kSignatureCsv));
    if (c.targetExists) {
      EXPECT_EQ(root.readFile("/victim.txt"), "precious\n");
    } else {
      // Opening a dangling link for creation would make its target, so the victim must still be
      // absent after the load.
      EXPECT_FALSE(pathExists(victim));
    }
  }
}

// A hard link planted at the staging path shares the victim's content: the
// load must make a file of its own, never write into the linked one.
TEST_F(SignatureLoadTest, PlantedHardLinkIsNotWrittenThrough) {
  root.writeFile("/victim.txt", "precious\n");
  // A hard link looks like an ordinary file, so a check for symlinks would not notice it.
  // Truncating or writing it in place would change victim.txt, which the content check below would
  // show.
  ASSERT_EQ(link(root.path("/victim.txt").c_str(), root.path(Paths::kSignatureCsv).c_str()), 0);
  db.insertSignature({rule(1, 1, "loaded", "others")});
  EXPECT_EQ(count("sig_sid = 1"), 1);
  EXPECT_EQ(root.readFile("/victim.txt"), "precious\n");
  EXPECT_FALSE(root.exists(Paths::kSignatureCsv));
}

// A link planted again and again while loads run (as a local attacker
// would, between the removal of a stale file and the creation of the new
// one) is never written through: the file is created only afresh.
TEST_F(SignatureLoadTest, LinkPlantedDuringTheLoadIsNeverFollowed) {
  root.writeFile("/victim.txt", "precious\n");
  const std::string victim = root.path("/victim.txt");
  const std::string staging = root.path(Paths::kSignatureCsv);
  std::atomic<bool> stop{false};
  std::thread planter([&] {
    while (!stop.load()) {
      // The result is ignored because failure is the usual case: symlink never replaces an
      // existing name, so it fails while the name is taken and the loop tries again until it hits
      // a gap.
      symlink(victim.c_str(), staging.c_str());
    }
  });
  int loaded = 0;
  for (int i = 0; i < 300; ++i) {
    try {
      // Sids 1000 to 1299 are all different, so no load can fail as a duplicate of an earlier one.
      db.insertSignature({rule(1000 + i, 1, "loaded", "others")});
      ++loaded;
    } catch (const IPSDataBaseException&) {
      // The planted link refused the staging file: nothing loaded.
    }
  }
  // Must come before join, which would otherwise wait for a loop that never ends.
  stop = true;
  planter.join();
  EXPECT_EQ(root.readFile("/victim.txt"), "precious\n");
  // How many loads get through depends on timing, so no fixed number is expected. The table must
  // match the calls that returned: one row for each of them and none for a call that threw.
  EXPECT_EQ(count("true"), loaded);
}

TEST_F(SignatureLoadTest, FailedCopyLoadsNothingAndRemovesTheStagingFile) {
  struct Case {
    const char* name;
    std::list<_rule_info> rules;
  };
  _rule_info badSid = rule(3, 1, "bad sid", "others");
  // The sid is kept as text, so a value that is no number gets through to the file and is refused
  // by the server when it converts the column.
  badSid.sid = "3x";
  // In both cases valid rows come before the bad one. In the first, sid 1 rev 1 and sid 2 rev 1
  // are fine and the second sid 1 rev 1 collides. COPY is a single statement, so the earlier rows
  // are undone too.
  const std::vector<Case> cases = {
      {"duplicate (sid, rev)", {rule(1, 1, "a", "others"), rule(2, 1, "b", "others"), rule(1, 1, "c", "others")}},
      {"sid that is no number", {rule(1, 1, "a", "others"), badSid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    try {
      db.insertSignature(c.rules);
      ADD_FAILURE() << "no exception";
    } catch (const IPSDataBaseException& e) {
      EXPECT_STREQ(e.what(), "Failed to execute pgsql");
    }
    // The next case relies on this as well: it uses sid 1 again, which must still be free.
    EXPECT_EQ(count("true"), 0);
    EXPECT_FALSE(root.exists(Paths::kSignatureCsv));
    EXPECT_EQ(db.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_DB_STATEMENT);
    EXPECT_FALSE(log.contains("Database is corrupted"));
  }
}

TEST_F(SignatureLoadTest, StagingFileThatCannotBeCreatedFailsBeforeTheCopy) {
  // The staging folder is gone: the file cannot be made.
  std::filesystem::remove_all(root.path("/tmp"));
  LogCapture log;
  try {
    db.insertSignature({rule(1, 1, "a", "others")});
    ADD_FAILURE() << "no exception";
  } catch (const IPSDataBaseException& e) {
    // A different text from the "Failed to execute pgsql" of a failed COPY, which shows that the
    // load stopped while making the file.
    EXPECT_STREQ(e.what(), "Failed to convert rule list to db csv file");
  }
  EXPECT_TRUE(log.contains("Failed to open file: " + root.path(Paths::kSignatureCsv)));
  EXPECT_EQ(count("true"), 0);
}

// Reading the class map fails after the file was created: the partial file
// must not stay behind.
TEST_F(SignatureLoadTest, FailureWhileWritingRemovesThePartialFile) {
  // Only the class table goes; signature stays. The failure therefore comes from looking up class
  // ids for the file, not from loading it.
  sql("DROP TABLE sig_class CASCADE");
  const std::string path = root.path("/var/db/kivozeb-database/staging.csv");
  EXPECT_THROW(db.ruleListToDbCsvFile({rule(1, 1, "a", "others")}, path), IPSDataBaseException);
  EXPECT_FALSE(pathExists(path));
}

// A COPY whose file is missing is an ordinary failure, not a sign of a
// damaged database.
TEST_F(SignatureLoadTest, CopyOfMissingStagingFileIsAnOrdinaryFailure) {
  LogCapture log;
  try {
    // Called directly, without the step that writes the file, so the server is told to read a path
    // where nothing exists.
    db.importSignaturesFromCsv();
    ADD_FAILURE() << "no exception";
  } catch (const IPSDataBaseException& e) {
    EXPECT_STREQ(e.what(), "Failed to execute pgsql");
  }
  EXPECT_TRUE(log.contains("COPY signature FROM '" + root.path(Paths::kSignatureCsv) + "' DELIMITER ',' CSV;"));
  EXPECT_FALSE(log.contains("Database is corrupted"));
  // The marker is checked as well as the log, so that a missing file does not leave a request to
  // reset the database behind.
  EXPECT_FALSE(root.exists(Paths::kResetDatabaseMarker));
}

// A line the database cannot store is skipped like any other bad line; the
// rest of the load goes on.
TEST_F(SignatureLoadTest, LineThatIsNotUtf8IsSkippedWithAWarning) {
  addClasses({"trojan-activity"});
  // In UTF-8 the byte e9 opens a three-byte sequence, but a space follows it, so the text is
  // malformed.
  _rule_info badMsg = rule(2, 1, "caf\xe9 latin-1", "trojan-activity");
  _rule_info nulInLine = rule(3, 1, "nul", "trojan-activity");
  // The explicit length of 5 is needed: built from the bare literal, the string would end at the
  // leading NUL and nothing would be added.
  nulInLine.raw_rule += std::string("\0tail", 5);
  _rule_info badReference = rule(4, 1, "reference", "trojan-activity");
  // The byte c3 needs a continuation byte from 80 to bf after it, and the parenthesis is 28.
  badReference.references = {"url,example.com/\xc3("};
  // c0 af has the shape of a two-byte sequence but decodes to 2f, a plain slash. UTF-8 forbids
  // such overlong forms, so a check of the byte pattern alone would let it pass.
  _rule_info overlong = rule(5, 1, "overlong \xc0\xaf slash", "trojan-activity");
  _rule_info badAddress = rule(6, 1, "address", "trojan-activity");
  badAddress.ip_dst = "\xff";
  // Well-formed sequences of two, three and four bytes, which must not be mistaken for bad ones.
  _rule_info goodUnicode = rule(7, 1, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "trojan-activity");
  LogCapture log;
  db.insertSignature({rule(1, 1, "first", "trojan-activity"), badMsg, nulInLine, badReference, overlong, badAddress,
                      goodUnicode, rule(8, 1, "last", "trojan-activity")});

  // Rule 8 comes after all the bad lines in the list, so its presence shows that skipping does not
  // end the load.
  EXPECT_EQ(sql("SELECT string_agg(sig_sid::text, ',' ORDER BY sig_sid) FROM signature"), "1,7,8");
  EXPECT_EQ(sql("SELECT sig_name FROM signature WHERE sig_sid = 7"), goodUnicode.msg);
  for (const char* sid : {"2", "3", "4", "5", "6"}) {
    EXPECT_TRUE(log.contains(std::string("Skip signature [") + sid + "]")) << sid;
  }
  EXPECT_FALSE(root.exists(Paths::kSignatureCsv));
}

// Loads running at once each load exactly their own rules: none reads,
// replaces or removes the staging file of another.
TEST_F(SignatureLoadTest, LoadsAtOnceEachLoadTheirOwnRules) {
  constexpr int kLoads = 4;
  constexpr int kRulesPerLoad = 3000;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round uses the same sids again, so rows of the previous round would make every load
    // fail as a duplicate.
    sql("DELETE FROM signature");
    // Sized before the threads start, with one slot per load. Each thread writes only its own slot
    // and the slots are read after join, so no lock is needed.
    std::vector<std::string> failures(kLoads);
    std::vector<std::thread> threads;
    for (int load = 0; load < kLoads; ++load) {
      // The load number is captured by value because the loop changes it while threads run; the
      // failure list is shared by reference and outlives them.
      threads.emplace_back([load, &failures] {
        std::list<_rule_info> rules;
        for (int i = 0; i < kRulesPerLoad; ++i) {
          // Every load has its own sid range: load 0 starts at 1000000 and load 3 ends at 4002999.
          // Dividing a sid by 1000000 thus gives load + 1, which the count below uses to tie each
          // row to its load.
          rules.push_back(rule(1000000 * (load + 1) + i, 1, "load " + std::to_string(load), "others"));
        }
        // Each thread connects for itself, since one PostgreSQL connection cannot serve several
        // threads at the same time.
        KIVO::IPS::Signature::DBSignature own;
        if (!own.connect()) {
          failures[load] = "no connection";
          return;
        }
        try {
          own.insertSignature(rules);
        } catch (const std::exception& e) {
          failures[load] = e.what();
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    for (int load = 0; load < kLoads; ++load) {
      EXPECT_EQ(failures[load], "") << "load " << load;
      EXPECT_EQ(count("sig_name = 'load " + std::to_string(load) + "' AND sig_sid / 1000000 = " +
                      std::to_string(load + 1)),
                kRulesPerLoad)
          << "load " << load;
    }
    // Together with the counts per load, a total of 12000 rules out rows that belong to no load.
    EXPECT_EQ(count("true"), kLoads * kRulesPerLoad);
    EXPECT_FALSE(root.exists(Paths::kSignatureCsv));
  }
}

// A plain TEST without the database fixture: Escape is called on the class and needs no
// connection.
TEST(SignatureEscapeTest, DoublesEveryDoubleQuote) {
  // Each quote is doubled on its own, even next to another: the three quotes in a"b""c become six.
  // A backslash is left alone, so a backslash and a quote give a backslash and two quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"plain", "plain"}, {"\"", "\"\""}, {"a\"b\"\"c", "a\"\"b\"\"\"\"c"}, {"\\\"", "\\\"\""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(KIVO::IPS::Signature::DBSignature::Escape(text), expected) << text;
  }
}

}  // namespace
}  // namespace kivozeb::test
