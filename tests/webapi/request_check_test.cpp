// The plug-in's request checks (no database), its method table as the host
// reads it, and the host program's whole-request mode.

#include "webapi/request_check.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "platform/webapi.h"
#include "tests/support/log_capture.h"
#include "tests/webapi/host_run.h"

namespace {

using namespace KIVO::RequestCheck;

// Reports text that does not parse as a failure of its own. Otherwise a slip in a table's JSON
// would look like a refused request, and the rows that expect a refusal would pass for the wrong
// reason.
Json::Value json(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
  return value;
}

// The character rules of a comment are the policy input's; the web API
// adds a limit of 150 bytes, not characters.
TEST(RequestCheckTest, CommentsArePolicyCommentsOfAtMost150Bytes) {
  const struct {
    std::string comment;
    bool valid;
  } cases[] = {
      {"", true},
      {std::string(150, 'a'), true},
      {std::string(151, 'a'), false},
      {std::string(148, 'a') + "\xc3\xa9", true},   // 150 bytes, 149 characters
      {std::string(149, 'a') + "\xc3\xa9", false},  // 151 bytes, 150 characters: a policy comment
      {"a\nb", false},                              // short, but no policy comment
      {"cut \xc3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidComment(c.comment), c.valid) << c.comment;
  }
}

// Actions and addresses are the policy input's rules as they stand; a
// signature or filter policy of a request takes the signature actions only,
// not "unchange".
TEST(RequestCheckTest, ActionsAndAddressesAreThePolicyInputRules) {
  namespace input = KIVO::IPS::PolicyInput;
  // Compares with the policy input's own functions instead of listed results, so for these texts
  // the two sets of rules cannot drift apart unnoticed.
  for (const char* action : {"alert", "drop", "disabled", "enabled", "unchange", "", "Drop", "pass"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(isPolicyAction(action), input::isSignatureAction(action));
    EXPECT_EQ(isClassAction(action), input::isClassAction(action));
  }
  // Pinned by value, because the comparison above would also hold if both sides accepted it.
  EXPECT_FALSE(isPolicyAction("unchange"));
  for (const char* address : {"", "10.0.0.2", "0.0.0.0", "01.2.3.4", "any", "1.2.3.4 any"}) {
    EXPECT_EQ(isPolicyAddress(address), input::isPolicyAddress(address)) << address;
  }
}

// The three members of a class must be present, but an empty action and an empty signature list
// are fine. Sids are compared across the whole request: sid 5 listed twice with drop passes, while
// drop in one class and alert in another fails. A sid has to be a JSON integer, so 5.0 is refused
// although its value is whole.
TEST(RequestCheckTest, SetRequestShape) {
  const struct {
    const char* name;
    const char* policy;
    bool valid;
  } cases[] = {
      {"one classtype", R"([{"class_name":"trojan-activity","action":"","signatures":[{"sid":2000001,"action":"drop"}]}])",
       true},
      {"class action only", R"([{"class_name":"misc-attack","action":"disabled","signatures":[]}])", true},
      {"same sid twice, same action",
       R"([{"class_name":"a","action":"","signatures":[{"sid":5,"action":"drop"},{"sid":5,"action":"drop"}]}])", true},
      {"empty array", "[]", false},
      {"not an array", R"({"class_name":"a"})", false},
      {"element not an object", R"(["a"])", false},
      {"class_name missing", R"([{"action":"","signatures":[]}])", false},
      {"action missing", R"([{"class_name":"a","signatures":[]}])", false},
      {"signatures missing", R"([{"class_name":"a","action":""}])", false},
      {"signatures not an array", R"([{"class_name":"a","action":"","signatures":{}}])", false},
      {"class_name not text", R"([{"class_name":5,"action":"","signatures":[]}])", false},
      {"class_name with a slash", R"([{"class_name":"../etc","action":"","signatures":[]}])", false},
      {"class_name with a quote", R"([{"class_name":"a'b","action":"","signatures":[]}])", false},
      {"class_name with a line end", R"([{"class_name":"a\nb","action":"","signatures":[]}])", false},
      {"class action unknown", R"([{"class_name":"a","action":"enable","signatures":[]}])", false},
      {"sid as text", R"([{"class_name":"a","action":"","signatures":[{"sid":"5","action":"drop"}]}])", false},
      {"sid real", R"([{"class_name":"a","action":"","signatures":[{"sid":5.0,"action":"drop"}]}])", false},
      {"sid beyond int", R"([{"class_name":"a","action":"","signatures":[{"sid":4294967296,"action":"drop"}]}])",
       false},
      {"sid zero", R"([{"class_name":"a","action":"","signatures":[{"sid":0,"action":"drop"}]}])", false},
      {"sid of a copy", R"([{"class_name":"a","action":"","signatures":[{"sid":4000000,"action":"drop"}]}])", false},
      {"signature action unknown", R"([{"class_name":"a","action":"","signatures":[{"sid":5,"action":"pass"}]}])",
       false},
      {"signature not an object", R"([{"class_name":"a","action":"","signatures":[5]}])", false},
      {"two actions for one sid",
       R"([{"class_name":"a","action":"","signatures":[{"sid":5,"action":"drop"}]},
           {"class_name":"b","action":"","signatures":[{"sid":5,"action":"alert"}]}])",
       false},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so nothing read from an earlier request can affect this one.
    std::vector<ClassSelection> selections;
    std::string why;
    EXPECT_EQ(readSetRequest(json(c.policy), selections, why), c.valid) << c.name << ": " << why;
  }
  // The table above looks only at the verdict; from here on, what an accepted request is turned
  // into is checked.
  std::vector<ClassSelection> selections;
  std::string why;
  ASSERT_TRUE(readSetRequest(json(R"([{"class_name":"a","action":"enabled","signatures":[{"sid":7,"action":"alert"},
                                      {"sid":5,"action":"drop"}]},{"class_name":"b","action":"","signatures":[]}])"),
                             selections, why));
  // Stops before the elements are indexed if the count is wrong.
  ASSERT_EQ(selections.size(), 2u);
  EXPECT_EQ(selections[0].className, "a");
  EXPECT_EQ(selections[0].action, "enabled");
  // The actions are held in a map keyed by sid, so the order within the request is not kept: 7
  // comes first in the JSON, 5 first in the map. The classes do keep their order.
  EXPECT_EQ(selections[0].sidActions, (std::map<int, std::string>{{5, "drop"}, {7, "alert"}}));
  EXPECT_EQ(selections[1].className, "b");
  EXPECT_TRUE(selections[1].sidActions.empty());
}

// A missing address and an empty one read the same, as an empty text. A null address is not taken
// as missing: it is refused, like a number or an address with more text behind it.
TEST(RequestCheckTest, VersionTwoDeleteElements) {
  const struct {
    const char* element;
    bool valid;
    int sid;
    const char* src;
    const char* dst;
  } signatures[] = {
      {R"({"sid":5})", true, 5, "", ""},
      {R"({"sid":5,"ip_dst":"10.0.0.2"})", true, 5, "", "10.0.0.2"},
      {R"({"sid":5,"ip_src":"10.0.0.1","ip_dst":""})", true, 5, "10.0.0.1", ""},
      {R"({"sid":"5"})", false, 0, "", ""},
      {R"({"sid":0})", false, 0, "", ""},
      {R"({"ip_src":"10.0.0.1"})", false, 0, "", ""},
      {R"({"sid":5,"ip_src":7})", false, 0, "", ""},
      {R"({"sid":5,"ip_dst":null})", false, 0, "", ""},
      {R"({"sid":5,"ip_dst":"10.0.0.2 any"})", false, 0, "", ""},
      {R"([5])", false, 0, "", ""},
  };
  for (const auto& c : signatures) {
    // A new selection for each element, so an address left from the row before cannot stand in for
    // one that was not read.
    SignatureSelection selection;
    ASSERT_EQ(readSignatureElement(json(c.element), selection), c.valid) << c.element;
    // The fields are compared only for accepted elements; what a refused one leaves in the
    // selection is not laid down here.
    if (c.valid) {
      EXPECT_EQ(selection.sid, c.sid);
      EXPECT_EQ(selection.ip_src, c.src);
      EXPECT_EQ(selection.ip_dst, c.dst);
    }
  }
  const struct {
    const char* element;
    bool valid;
  } classes[] = {
      {R"({"class_name":"trojan-activity"})", true}, {R"({"class_name":""})", false},
      {R"({"class_name":"a b"})", false},            {R"({"class_name":5})", false},
      {R"({"name":"trojan-activity"})", false},      {R"("trojan-activity")", false},
  };
  // A class is named by an object with a class_name member; the bare name as a JSON string is
  // refused.
  for (const auto& c : classes) {
    std::string name;
    EXPECT_EQ(readClassElement(json(c.element), name), c.valid) << c.element;
  }
}

// The table as the host reads it, from the plug-in loaded the host's way.
TEST(SignatureWebApiTableTest, NineRowsThenAZeroRow) {
  // RTLD_NOW resolves the functions the plug-in needs at load time, so a missing one shows up here
  // with dlerror's text and not in the middle of a call. RTLD_LOCAL keeps its symbols out of the
  // lookups of libraries loaded later.
  void* plugin = dlopen(SIGNATURE_WEBAPI_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  // dlsym looks up the plain name, so the plug-in has to export the function with C linkage.
  auto getTable = reinterpret_cast<KIVO::GetAPITableFunction>(dlsym(plugin, "GetAPITable"));
  ASSERT_NE(getTable, nullptr);
  const KIVO::APIEntry* table = getTable();
  ASSERT_NE(table, nullptr);
  // Asking twice gives the same address: the table is not built anew for each call.
  EXPECT_EQ(getTable(), table);
  const struct {
    const char* api;
    int64_t version;
    const char* method;
    const char* entry;
  } rows[] = {
      {"KIVO.ZEB.Signature", 1, "list", "APIList_v1"},
      {"KIVO.ZEB.Signature.Rule", 1, "list", "APIRuleList_v1"},
      {"KIVO.ZEB.Signature.Policy", 1, "add", "APIPolicyAdd_v1"},
      {"KIVO.ZEB.Signature.Policy", 1, "set", "APIPolicySet_v1"},
      {"KIVO.ZEB.Signature.Policy", 1, "update", "APIPolicyUpdate_v1"},
      {"KIVO.ZEB.Signature.Policy", 1, "list", "APIPolicyList_v1"},
      {"KIVO.ZEB.Signature.Policy", 1, "delete", "APIPolicyDelete_v1"},
      {"KIVO.ZEB.Signature.Policy", 2, "delete", "APIPolicyDelete_v2"},
      {"KIVO.ZEB.Signature.Classification", 1, "list", "APIClassificationList_v1"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].entry);
    // Checked first and fatal: if the table ends early, the loop stops at the zero row and does
    // not read beyond it.
    ASSERT_NE(table[i].api, nullptr);
    EXPECT_STREQ(table[i].api, rows[i].api);
    EXPECT_EQ(table[i].version, rows[i].version);
    EXPECT_STREQ(table[i].method, rows[i].method);
    // The row must point to the very function exported under this name, so swapped handlers are
    // found even when the texts are right.
    EXPECT_EQ(reinterpret_cast<void*>(table[i].handler), dlsym(plugin, rows[i].entry));
  }
  const unsigned char zero[sizeof(KIVO::APIEntry)] = {};
  // The row after the last one must be zero in all its bytes, padding included. A lookup such as
  // FindAPIEntry gets the table without a length, so it needs this row to know where to stop.
  EXPECT_EQ(std::memcmp(&table[std::size(rows)], zero, sizeof zero), 0);
}

// Nothing escapes an entry function into the host: a failure outside a
// method's own guarded region (here: preparing the update lock) is logged
// and answered 117.
TEST(SignatureWebApiTableTest, EntryFunctionsAnswer117ForAnEscapingException) {
  void* plugin = dlopen(SIGNATURE_WEBAPI_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  const auto getTable = reinterpret_cast<KIVO::GetAPITableFunction>(dlsym(plugin, "GetAPITable"));
  ASSERT_NE(getTable, nullptr);
  // Picks the row by name, version and method together; the policy API has a delete method in two
  // versions.
  const KIVO::APIEntry* add = KIVO::FindAPIEntry(getTable(), "KIVO.ZEB.Signature.Policy", 1, "add");
  ASSERT_NE(add, nullptr);

  kivozeb::test::LogCapture log;
  // Armed only after the plug-in is loaded and the entry is found, so the failure is met by the
  // handler's own work.
  kivo::platform::testing::failCall("FileLock::FileLock");
  KIVO::APIRequest request(json(R"({"sid":2000001,"action":"drop","comment":""})"));
  KIVO::APIResponse response;
  response.SetSuccess();  // an earlier answer is replaced
  EXPECT_NO_THROW(add->handler(&request, &response));
  // This test has no fixture to clean up after it. EXPECT_NO_THROW catches an exception that does
  // escape, so this line is reached and later tests do not inherit the failure.
  kivo::platform::testing::resetFailures();
  EXPECT_FALSE(response.IsSuccess());
  EXPECT_EQ(response.GetErrorCode(), 117);
  EXPECT_TRUE(response.GetData().isNull());
  // The message is evaluated only when the check fails. dump is then called for its effect, and
  // the comma drops its result in favour of an empty text.
  EXPECT_TRUE(log.contains("Get Exception cannot prepare lock")) << (log.dump(), "");
}

// ---- The host program's whole-request mode (against the fixture plug-in) ----

using kivozeb::test::HostRun;
using kivozeb::test::runHost;

// One request is sent in three forms, and the answers are compared as raw output, so a difference
// in member order or spacing would count too.
TEST(WebApiHostRequestTest, RequestOnCommandLineOrStandardInputAnswersLikeSeparateArguments) {
  const std::string request =
      R"({"api":"Fixture.Echo","version":1,"method":"get","params":{"name":"x y","count":5,"flag":true}})";
  // Each parameter value is itself JSON, which is why the text keeps its quotes while the number
  // and the boolean have none.
  const HostRun separate = runHost({"--plugin", KIVOWEBAPI_FIXTURE_PLUGIN, "--api", "Fixture.Echo", "--version",
                                    "1", "--method", "get", "name=\"x y\"", "count=5", "flag=true"});
  const HostRun onLine = runHost({"--plugin", KIVOWEBAPI_FIXTURE_PLUGIN, "--request", request});
  // A single dash stands for standard input. The line end behind the object is accepted, as a
  // shell's echo would add one.
  const HostRun onInput = runHost({"--plugin", KIVOWEBAPI_FIXTURE_PLUGIN, "--request", "-"}, request + "\n");
  // The reference run has to succeed first; three equal failures would otherwise agree with each
  // other.
  ASSERT_EQ(separate.status, 0) << separate.out;
  EXPECT_EQ(separate.answer["data"]["name"], "x y");
  for (const HostRun* run : {&onLine, &onInput}) {
    EXPECT_EQ(run->status, 0);
    EXPECT_EQ(run->out, separate.out);
  }
  // Without "params" the request has none; an error answer exits 1.
  const HostRun bare =
      runHost({"--plugin", KIVOWEBAPI_FIXTURE_PLUGIN, "--request", R"({"api":"Fixture.Echo","version":1,"method":"get"})"});
  // Status 1 still comes with a JSON answer on standard output, unlike status 2 for a request that
  // could not be used at all.
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.answer["error"]["code"], 120);
}

// A request on standard input is read up to the host's bound: a request of
// exactly the bound (blanks after the object) is answered, one byte more is
// refused before it is parsed, with the reason on standard error.
TEST(WebApiHostRequestTest, RequestOnStandardInputIsBounded) {
  const std::string request = R"({"api":"Fixture.Echo","version":1,"method":"get","params":{"name":"n"}})";
  const struct {
    const char* name;
    size_t size;
    int status;
  } cases[] = {
      {"exactly the bound", KIVO::kMaxRequestTextBytes, 0},
      {"one byte over", KIVO::kMaxRequestTextBytes + 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = request;
    // Blanks after the object leave the JSON valid, so the two rows differ in size alone.
    input.resize(c.size, ' ');
    const HostRun run = runHost({"--plugin", KIVOWEBAPI_FIXTURE_PLUGIN, "--request", "-"}, input);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.answer["data"]["name"], "n") << run.out;
    } else {
      // A refused request gets no answer line, so a caller that reads standard output finds it
      // empty and must look at the status.
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("request is larger than " + std::to_string(KIVO::kMaxRequestTextBytes) + " bytes"),
                std::string::npos)
          << run.err;
    }
  }
}

// Past the bound the host reads no further: a sender piping a request many
// times the bound finds the pipe closed once the bound and a little more
// were taken.
TEST(WebApiHostRequestTest, OversizedRequestIsNotReadToItsEnd) {
  // Spawned by hand, because the test has to watch how much of its input is taken while the host
  // is still running.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  std::vector<std::string> all{KIVOWEBAPI_PROGRAM, "--plugin", KIVOWEBAPI_FIXTURE_PLUGIN, "--request", "-"};
  std::vector<char*> argv = kivozeb::test::argvOf(all);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they were added: the read end becomes standard input before
  // anything else is changed.
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  // The child must not keep a write end of its own pipe, or it would never see the end of its
  // input.
  posix_spawn_file_actions_addclose(&actions, input[1]);
  // Only the exit status matters here, and output sent to /dev/null cannot block the child the way
  // an unread pipe could.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the read end open, the pipe would still have a reader after the host
  // ends, and write would block on a full pipe instead of failing.
  close(input[0]);
  // posix_spawn returns the error number itself and does not report through errno.
  ASSERT_EQ(spawned, 0);
  // The writer sees the host's end as EPIPE, not as a signal.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // Set after the spawn, because an ignored signal stays ignored in a program started afterwards,
  // and the host should run with the usual handling.
  sigaction(SIGPIPE, &ignore, &previous);
  const size_t offered = 16 * KIVO::kMaxRequestTextBytes;
  // Pieces of 65536 blanks: blanks alone never make up a request, so it is the size that the host
  // has to react to.
  const std::string piece(1 << 16, ' ');
  size_t taken = 0;
  while (taken < offered) {
    const ssize_t put = write(input[1], piece.data(), piece.size());
    // Interrupted before anything was written, so the same piece is offered again.
    if (put < 0 && errno == EINTR) {
      continue;
    }
    // The expected way out: the host has closed its end and write fails with EPIPE.
    if (put <= 0) {
      break;
    }
    // write may take only part of a piece, so the count follows what it returned.
    taken += static_cast<size_t>(put);
  }
  // Closed before the wait: a host that is still reading then meets the end of its input, where an
  // open pipe could keep both processes waiting for each other.
  close(input[1]);
  sigaction(SIGPIPE, &previous, nullptr);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // Bytes lying unread in the pipe count as taken, so the limit is twice the bound and not the
  // bound itself.
  EXPECT_LT(taken, 2 * KIVO::kMaxRequestTextBytes) << "the host read " << taken << " of " << offered << " bytes";
}

// Each row must be refused before a method runs. A misspelt member such as param is an error and
// is not skipped, and text behind the object is refused although blanks are accepted there. A
// whole request also cannot be combined with --api or single parameters.
TEST(WebApiHostRequestTest, MalformedRequestsAreUsageErrors) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"not JSON", {"--request", "{"}, ""},
      {"not an object", {"--request", "[1]"}, ""},
      {"trailing text", {"--request", R"({"api":"Fixture.Echo","version":1,"method":"get"} x)"}, ""},
      {"unknown member", {"--request", R"({"api":"Fixture.Echo","version":1,"method":"get","param":{}})"}, ""},
      {"version as text", {"--request", R"({"api":"Fixture.Echo","version":"1","method":"get"})"}, ""},
      {"version zero", {"--request", R"({"api":"Fixture.Echo","version":0,"method":"get"})"}, ""},
      {"method missing", {"--request", R"({"api":"Fixture.Echo","version":1})"}, ""},
      {"params not an object", {"--request", R"({"api":"Fixture.Echo","version":1,"method":"get","params":[]})"}, ""},
      {"request and --api", {"--request", R"({"api":"Fixture.Echo","version":1,"method":"get"})", "--api", "X"}, ""},
      {"request and a parameter", {"--request", R"({"api":"Fixture.Echo","version":1,"method":"get"})", "name=\"a\""},
       ""},
      {"empty standard input", {"--request", "-"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--plugin", KIVOWEBAPI_FIXTURE_PLUGIN};
    // The plug-in is named in every run, so a missing plug-in cannot be the cause of the usage
    // error.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostRun run = runHost(args, c.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
  }
}

}  // namespace
