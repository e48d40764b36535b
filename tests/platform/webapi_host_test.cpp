// Runs the kivowebapi program against the fixture plug-in.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "tests/support/json_text.h"
#include "tests/support/program_run.h"

namespace {

using kivozeb::test::parseJson;
using HostRun = kivozeb::test::ProgramRun;

// Runs the host with `args`, capturing its standard output and error.
HostRun runHost(const std::vector<std::string>& args) {
  // The program's path is a macro set by the build. The tests below take a status of -1 to mean
  // that the host died instead of exiting.
  return kivozeb::test::runCaptured(KIVOWEBAPI_PROGRAM, args);
}

// Builds the command line of a complete request. The version is text so that a test can pass one
// that is not a number. Each parameter is "name=" followed by JSON, so a string needs its own
// quotes, as in name="n". The extra arguments go last and are not checked, which lets the failure
// tests add malformed parameters or unknown options.
std::vector<std::string> request(const std::string& api, const std::string& version,
                                 const std::string& method, std::vector<std::string> params = {}) {
  std::vector<std::string> args{"--plugin", KIVOWEBAPI_FIXTURE_PLUGIN, "--api", api,
                                "--version", version, "--method", method};
  args.insert(args.end(), params.begin(), params.end());
  return args;
}

TEST(WebApiHostTest, AnswersAsOneJsonLineWithMatchingExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // 0 goes with a success answer and 1 with an error answer; an error answer is still printed on
    // standard output.
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"echo with every kind",
       request("Fixture.Echo", "1", "get",
               {"name=\"x y\"", "count=5", "flag=true", R"(tags=[{"class_name":"a"},{"class_name":"b"}])"}),
       0,
       R"({"success":true,"data":{"name":"x y","count":5,"flag":true,
           "tags":[{"class_name":"a"},{"class_name":"b"}]}})"},
      {"optional parameters absent", request("Fixture.Echo", "1", "get", {"name=\"n\""}), 0,
       R"({"success":true,"data":{"name":"n","count":0,"flag":false,"tags":[]}})"},
      {"required parameter absent", request("Fixture.Echo", "1", "get"), 1,
       R"({"success":false,"error":{"code":120,"data":{"invalid":"name"}}})"},
      {"parameter of the wrong kind", request("Fixture.Echo", "1", "get", {"name=\"n\"", "count=\"5\""}), 1,
       R"({"success":false,"error":{"code":120,"data":{"invalid":"count"}}})"},
      {"library call succeeds", request("Fixture.Rule", "1", "set", {"action=\"drop\""}), 0,
       R"({"success":true,"data":{"state":1,"action":2}})"},
      // The library's IPSParamException is caught by its own type in the
      // plug-in: 120 with its message, not the std::exception fallback 117.
      {"library exception caught by type", request("Fixture.Rule", "1", "set", {"action=\"Drop\""}), 1,
       R"({"success":false,"error":{"code":120,"data":{"message":"Bad action for signature"}}})"},
      {"handler throws", request("Fixture.Rule", "2", "set"), 1,
       R"({"success":false,"error":{"code":100}})"},
      {"success then error", request("Fixture.Echo", "1", "late_error"), 1,
       R"({"success":false,"error":{"code":117}})"},
      {"no answer", request("Fixture.Echo", "1", "silent"), 1, R"({"success":false,"error":{"code":100}})"},
      {"unknown method", request("Fixture.Echo", "1", "delete"), 1,
       R"({"success":false,"error":{"code":103}})"},
      {"unknown version", request("Fixture.Echo", "2", "get"), 1,
       R"({"success":false,"error":{"code":104}})"},
      {"unknown api", request("Fixture.None", "1", "get"), 1, R"({"success":false,"error":{"code":102}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = runHost(c.args);
    EXPECT_EQ(run.status, c.status);
    // Must come before the newline check: on empty output find gives npos and size() - 1 wraps
    // round to the same value, so that check would pass.
    ASSERT_FALSE(run.out.empty());
    // The first newline has to be the last character, which rules out both a second line and a
    // missing line end. For 20 bytes of output it must be at index 19.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
    // Compares parsed values, so spacing and member order do not matter here and the expected text
    // may span source lines. The next test checks the exact bytes.
    EXPECT_EQ(parseJson(run.out), parseJson(c.answer)) << run.out;
  }
}

// The answer line is byte for byte the writer's one-line rendering of the
// whole answer object, whatever the data holds (escapes, non-ASCII text,
// nesting, member order), success and error alike.
TEST(WebApiHostTest, AnswerLineIsTheWritersRenderingOfTheAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* answer;
  };
  const Case cases[] = {
      {"nested data",
       request("Fixture.Echo", "1", "get",
               {"name=\"x y\"", "count=5", "flag=true", R"(tags=[{"class_name":"a"},{"class_name":"b"}])"}),
       R"({"success":true,"data":{"name":"x y","count":5,"flag":true,
           "tags":[{"class_name":"a"},{"class_name":"b"}]}})"},
      {"text that needs escapes",
       request("Fixture.Echo", "1", "get", {R"(name="q\"b\\s/\u0001\t é")", "count=-7"}),
       R"({"success":true,"data":{"name":"q\"b\\s/\u0001\t é","count":-7,"flag":false,"tags":[]}})"},
      {"library call", request("Fixture.Rule", "1", "set", {"action=\"drop\""}),
       R"({"success":true,"data":{"state":1,"action":2}})"},
      {"error with data", request("Fixture.Echo", "1", "get"),
       R"({"success":false,"error":{"code":120,"data":{"invalid":"name"}}})"},
      {"error without data", request("Fixture.Echo", "2", "get"), R"({"success":false,"error":{"code":104}})"},
  };
  // An empty indentation makes JsonCpp write the whole value on one line.
  Json::StreamWriterBuilder oneLine;
  oneLine["indentation"] = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = runHost(c.args);
    // The expected text is parsed and written again, so its layout in the table has no effect.
    // JsonCpp keeps object members sorted by name, so the line for code 104 is
    // {"error":{"code":104},"success":false} although the table puts "success" first.
    EXPECT_EQ(run.out, Json::writeString(oneLine, parseJson(c.answer)) + "\n");
  }
}

TEST(WebApiHostTest, UsageAndLoadFailuresExitTwoWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // These stop before any handler can be looked up, unlike an unknown API, version or method,
  // which gets an error answer and status 1. Version "2" is thus a valid request answered with
  // 104, while "0" and "one" are usage errors. The libc case names a real library, so that it gets
  // past a missing file and fails for want of a plug-in table.
  const Case cases[] = {
      {"no arguments", {}},
      {"bad JSON value", request("Fixture.Echo", "1", "get", {"name=unquoted"})},
      {"trailing garbage", request("Fixture.Echo", "1", "get", {"count=5 6"})},
      {"parameter without name", request("Fixture.Echo", "1", "get", {"=5"})},
      {"parameter without value", request("Fixture.Echo", "1", "get", {"name"})},
      {"parameter twice", request("Fixture.Echo", "1", "get", {"name=\"a\"", "name=\"b\""})},
      {"version not a number", request("Fixture.Echo", "one", "get")},
      {"version zero", request("Fixture.Echo", "0", "get")},
      {"missing method", {"--plugin", KIVOWEBAPI_FIXTURE_PLUGIN, "--api", "Fixture.Echo", "--version", "1"}},
      {"option without value", {"--plugin"}},
      {"unknown option", request("Fixture.Echo", "1", "get", {"--verbose", "1"})},
      {"missing plug-in",
       {"--plugin", "/nonexistent/plugin.so", "--api", "Fixture.Echo", "--version", "1", "--method", "get"}},
      {"library without a table",
       {"--plugin", "libc.so.6", "--api", "Fixture.Echo", "--version", "1", "--method", "get"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = runHost(c.args);
    EXPECT_EQ(run.status, 2);
    // Standard output stays empty, so a caller that reads an answer from it never mistakes a usage
    // message for one.
    EXPECT_EQ(run.out, "");
  }
}

// JSON nested too deep to read is a request the host cannot read: a usage
// error with a message, never a crash; JSON just within the reader's depth
// reaches the handler.
TEST(WebApiHostTest, DeeplyNestedJsonNeverKillsTheHost) {
  // nested(3) gives "[[[]]]". The text is well formed at any depth, so depth alone can be the
  // reason for refusing it.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // JsonCpp's reader stops at 1000 levels by default, and 900 and 1,100 lie on either side of
  // that. The case with 50,000 is far beyond it, where unbounded recursion could exhaust the
  // stack. The --request case sends the depth by the other way in, as one JSON text holding the
  // whole request.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"parameter 1,100 deep", request("Fixture.Echo", "1", "get", {"name=\"n\"", "tags=" + nested(1100)}), 2},
      {"parameter 50,000 deep", request("Fixture.Echo", "1", "get", {"name=\"n\"", "tags=" + nested(50000)}), 2},
      {"whole request 2,000 deep",
       {"--plugin", KIVOWEBAPI_FIXTURE_PLUGIN, "--request",
        R"({"api":"Fixture.Echo","version":1,"method":"get","params":{"name":"n","tags":)" + nested(2000) + "}}"},
       2},
      {"parameter 900 deep", request("Fixture.Echo", "1", "get", {"name=\"n\"", "tags=" + nested(900)}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = runHost(c.args);
    EXPECT_EQ(run.status, c.status) << "-1: the host died";
    if (c.status == 2) {
      EXPECT_EQ(run.out, "");
    } else {
      // The echoed tags sit inside "data" inside the answer, about two levels deeper than they
      // were sent, so 900 also leaves room for this test's own parse of the answer.
      EXPECT_EQ(parseJson(run.out)["success"], true) << run.out;
    }
  }
}

}  // namespace
