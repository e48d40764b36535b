/*
 * Checks JSON rendering with toString and file reading with fromFile. The file test renders what
 * was read through toString, so a rendering fault can show up there too. Success is reported by
 * the returned bool, and a failed read must leave the caller's value as it was.
 */
#include "utils/json_utils.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scratch_root.h"

using KIVO::IPS::Utils::fromFile;
using KIVO::IPS::Utils::toString;
using kivozeb::test::ScratchRoot;

namespace {

TEST(JsonUtilsTest, RendersValuesAsOneLine) {
  Json::Value nested(Json::objectValue);
  // "b" is added before "a", yet the expected text starts with "a" because Json::Value orders
  // object members by key.
  nested["b"] = Json::Value(Json::arrayValue);
  nested["b"].append(1);
  nested["b"].append("x");
  nested["a"] = true;
  const struct {
    Json::Value value;
    std::string text;
  } cases[] = {
      {Json::Value(), "null"},
      {Json::Value(Json::objectValue), "{}"},
      {Json::Value(Json::arrayValue), "[]"},
      {nested, R"({"a":true,"b":[1,"x"]})"},
      {Json::Value("two\nlines"), R"("two\nlines")"},
      {Json::Value(-7), "-7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toString(c.value), c.text);
  }
}

TEST(JsonUtilsTest, ReadsDocumentsFromFiles) {
  ScratchRoot root;
  const struct {
    std::string content;
    bool parses;
    std::string compact;  // the value read, when it parses
  } cases[] = {
      {R"({"version":1,"sid":{"drop":[2000001]}})", true, R"({"sid":{"drop":[2000001]},"version":1})"},
      {"[1, 2]\n", true, "[1,2]"},
      {"// shipped list\n{\"a\": 1} /* end */\n", true, R"({"a":1})"},
      {"", false, ""},
      {"{\"a\": 1", false, ""},
      {"{\"a\": 1} trailing", false, ""},
      {"not json", false, ""},
      // Deeper than the reader goes: it throws rather than answers.
      {std::string(5000, '[') + std::string(5000, ']'), false, ""},
  };
  for (const auto& c : cases) {
    // The nested case is 10000 characters long, so the trace shows just the first 60.
    SCOPED_TRACE(c.content.substr(0, 60));
    // Each pass reuses one name, so the new content has to replace the old.
    root.writeFile("/doc.json", c.content);
    // The starting value differs from every expected result, so a failed parse that still wrote to
    // it would be noticed.
    Json::Value value("before");
    EXPECT_EQ(fromFile(root.path("/doc.json"), value), c.parses);
    EXPECT_EQ(toString(value), c.parses ? c.compact : std::string(R"("before")"));
  }
}

TEST(JsonUtilsTest, MissingOrUnreadableFileIsFalse) {
  ScratchRoot root;
  // On Linux a directory can be opened for reading and fails only at the read, so a successful
  // open proves nothing.
  root.makeDir("/folder.json");
  Json::Value value(3);
  EXPECT_FALSE(fromFile(root.path("/missing.json"), value));
  EXPECT_FALSE(fromFile(root.path("/folder.json"), value));
  EXPECT_EQ(value, Json::Value(3));
}

}  // namespace
