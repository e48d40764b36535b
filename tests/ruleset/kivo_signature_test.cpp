/*
 * Checks how a KivoSignature object turns the JSON document with custom actions into a lookup from
 * sid to action, and how it converts single action texts. The document is read while the object is
 * constructed, so each test plants it in a ScratchRoot first and then builds the table. Where
 * messages from loading matter, LogCapture is opened before the construction as well. A sid
 * without an entry, and a document that cannot be used, both end in CUSTOM_ACTION_DEFAULT and not
 * in an exception, so the log is what tells the two apart.
 */
#include "ruleset/kivo_signature.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"

namespace {

using namespace KIVO::IPS::Signature;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;

constexpr char kCustomSignatureJson[] = "/var/db/kivozeb-database/custom_signature.json";
constexpr char kInitFailure[] = "Failed to init sid action map: ";

TEST(KivoSignatureTest, LoadsTheSidTableFromTheCustomActionFile) {
  // Members of the sid object are applied in name order, not in document order, and the later one
  // wins. Sid 7 stands under drop and alert, and drop comes second although the document names it
  // first. The unknown name zap comes after purge and sets sid 11 back to the default, while sid
  // 12 keeps purge. A bad element stops the load but keeps what came before it: in [17, "x", 18]
  // sid 17 stays alert and 18 is never reached.
  const struct {
    const char* name;
    const char* document;            // nullptr: no file
    std::map<int, CustomAction> expected;  // sids to look up
    const char* logged;              // fragment that must be logged, "" for nothing at all
  } cases[] = {
      {"missing file", nullptr, {{100, CUSTOM_ACTION_DEFAULT}}, "Failed to init sid action map: Failed to read json from ["},
      {"not json", "{\"version\": 1, \"sid\": ", {{100, CUSTOM_ACTION_DEFAULT}}, "Failed to read json from ["},
      {"empty sid object", R"({"version": 1, "sid": {}})", {{100, CUSTOM_ACTION_DEFAULT}}, ""},
      {"every key",
       R"({"version": 1, "sid": {"default": [1], "ignore": [2], "alert": [3], "drop": [4], "purge": [5]}})",
       {{1, CUSTOM_ACTION_DEFAULT}, {2, CUSTOM_ACTION_IGNORE}, {3, CUSTOM_ACTION_ALERT}, {4, CUSTOM_ACTION_DROP},
        {5, CUSTOM_ACTION_PURGE}, {6, CUSTOM_ACTION_DEFAULT}},
       ""},
      {"drop sorts after alert", R"({"version": 1, "sid": {"drop": [7], "alert": [7]}})",
       {{7, CUSTOM_ACTION_DROP}}, ""},
      {"purge sorts after ignore", R"({"version": 1, "sid": {"purge": [8], "ignore": [8]}})",
       {{8, CUSTOM_ACTION_PURGE}}, ""},
      {"member that is not an array", R"({"version": 1, "sid": {"drop": 9, "alert": [10]}})",
       {{9, CUSTOM_ACTION_DEFAULT}, {10, CUSTOM_ACTION_ALERT}}, "Action [drop] must be array."},
      {"unknown name after purge resets its sids", R"({"version": 1, "sid": {"purge": [11, 12], "zap": [11]}})",
       {{11, CUSTOM_ACTION_DEFAULT}, {12, CUSTOM_ACTION_PURGE}}, "Unknown string of action [zap]."},
      {"version as text is a wrong shape", R"({"version": "1", "sid": {"drop": [13]}})",
       {{13, CUSTOM_ACTION_DEFAULT}},
       R"(Unknwon signature json format [{"sid":{"drop":[13]},"version":"1"}].)"},
      {"other version", R"({"version": 2, "sid": {"drop": [14]}})", {{14, CUSTOM_ACTION_DEFAULT}},
       "Failed to init sid action map: Unknown signature version [2]."},
      {"no version", R"({"sid": {"drop": [15]}})", {{15, CUSTOM_ACTION_DEFAULT}}, "Unknwon signature json format ["},
      {"document is an array", R"([1, 2])", {{1, CUSTOM_ACTION_DEFAULT}}, "Unknwon signature json format [[1,2]]."},
      {"sid is an array", R"({"version": 1, "sid": [16]})", {{16, CUSTOM_ACTION_DEFAULT}},
       "Unknwon signature json format ["},
      {"no sid member", R"({"version": 1})", {{16, CUSTOM_ACTION_DEFAULT}}, "Unknwon signature json format ["},
      {"element that is not a number stops the load", R"({"version": 1, "sid": {"alert": [17, "x", 18]}})",
       {{17, CUSTOM_ACTION_ALERT}, {18, CUSTOM_ACTION_DEFAULT}}, kInitFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    if (c.document != nullptr) {
      root.writeFile(kCustomSignatureJson, c.document);
    }
    // Must be opened before the table, because the messages under test are written by the
    // constructor.
    LogCapture log;
    const KivoSignature table;
    for (const auto& [sid, action] : c.expected) {
      EXPECT_EQ(table.GetSidCustomAction(sid), action) << "sid " << sid;
    }
    // An empty fragment is the strict case: no line at all may be logged. front() in the failure
    // text is reached only when the expectation fails, that is when there is at least one line.
    if (c.logged[0] == '\0') {
      EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
    } else {
      EXPECT_TRUE(log.contains(c.logged)) << (log.lines().empty() ? "nothing logged" : log.lines().front().text);
    }
  }
}

TEST(KivoSignatureTest, EveryConstructionWithoutFileLogsOnce) {
  ScratchRoot root;
  LogCapture log;
  const KivoSignature first;
  const KivoSignature second;
  // Nothing is remembered between objects: each construction tries the file again and reports its
  // own failure, so two objects give two messages.
  EXPECT_EQ(log.count(kInitFailure), 2u);
  EXPECT_EQ(first.GetSidCustomAction(2000001), CUSTOM_ACTION_DEFAULT);
  // rfind with position 0 can match only at the very start, so this asks for a line that begins
  // with the source prefix.
  EXPECT_EQ(log.lines().front().text.rfind("ruleset/kivo_signature:", 0), 0u) << log.lines().front().text;
}

TEST(KivoSignatureTest, ConvertsActionTexts) {
  const struct {
    const char* text;
    CustomAction action;
    bool logged;
  } cases[] = {
      {"default", CUSTOM_ACTION_DEFAULT, false}, {"ignore", CUSTOM_ACTION_IGNORE, false},
      {"alert", CUSTOM_ACTION_ALERT, false},     {"drop", CUSTOM_ACTION_DROP, false},
      {"purge", CUSTOM_ACTION_PURGE, false},     {"Drop", CUSTOM_ACTION_DEFAULT, true},
      {"drop ", CUSTOM_ACTION_DEFAULT, true},    {"", CUSTOM_ACTION_DEFAULT, true},
  };
  ScratchRoot root;
  // A valid document with no sids lets the table load without complaint, which leaves the
  // conversion of the texts as the thing under test.
  root.writeFile(kCustomSignatureJson, R"({"version": 1, "sid": {}})");
  const KivoSignature table;
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(table.ConvertToCustomAction(c.text), c.action) << "[" << c.text << "]";
    // The match is exact: a capital letter, a trailing blank or an empty text is unknown, gives
    // the default and is logged. The text default gives the same action without a message, so the
    // action alone does not tell them apart.
    EXPECT_EQ(log.contains(std::string("Unknown string of action [") + c.text + "]."), c.logged) << "[" << c.text << "]";
  }
}

TEST(KivoSignatureTest, FileChangesReachOnlyLaterObjects) {
  ScratchRoot root;
  root.writeFile(kCustomSignatureJson, R"({"version": 1, "sid": {"drop": [42]}})");
  const KivoSignature before;
  root.writeFile(kCustomSignatureJson, R"({"version": 1, "sid": {"purge": [42]}})");
  const KivoSignature after;
  EXPECT_EQ(before.GetSidCustomAction(42), CUSTOM_ACTION_DROP);
  EXPECT_EQ(after.GetSidCustomAction(42), CUSTOM_ACTION_PURGE);
}

}  // namespace
