// kivowebapi: runs one request against a web API plug-in, as the router's
// host would, and prints the answer as one JSON line.
//
//   kivowebapi --plugin PATH [--log-stderr] --api NAME --version N --method M [name=JSON ...]
//   kivowebapi --plugin PATH [--log-stderr] --request JSON
//   kivowebapi --plugin PATH [--log-stderr] --request -      (the request on standard input)
//   kivowebapi --help                                        (the usage, on standard output)
//
// Each name=JSON argument is one request parameter; the value is JSON text
// (a number, "quoted text", true/false, an array or an object). A request
// given whole is one JSON object: {"api": NAME, "version": N, "method": M,
// "params": {name: value, ...}}, "params" optional. With --log-stderr every
// syslog line of the plug-in is also written to standard error; without
// it, an error answer is followed by a line on standard error saying where
// those lines went.
//
// Standard output carries the answer line and nothing else: while the
// handler runs, its standard output (and that of programs it starts) goes
// to standard error. Exit status: 0 success answer (or --help), 1 error
// answer, 2 usage error (the usage on standard error; including a parameter or request that is not JSON, or is nested
// deeper than the JSON reader's limit of 1000 levels) or plug-in load
// failure. No request makes the program die: a failure around the handler
// is answered with the host's error 100.

#include <dlfcn.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "platform/webapi.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitUsage = 2;

struct Options {
  bool help = false;
  std::string plugin;
  std::string api;
  int64_t version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
  bool logToStderr = false;
};

const char kUsage[] =
    "usage: kivowebapi --plugin PATH [--log-stderr] --api NAME --version N --method M [name=JSON ...]\n"
    "       kivowebapi --plugin PATH [--log-stderr] --request JSON|-\n"
    "       kivowebapi --help\n";

const char kHelp[] =
    "\n"
    "Runs one request against a web API plug-in and prints the answer as one JSON line.\n"
    "\n"
    "--plugin PATH       the plug-in (a shared library) to load\n"
    "--api NAME, --version N, --method M\n"
    "                    the method to call; each name=JSON argument is one parameter,\n"
    "                    its value JSON text (5, \"text\", true, [...], {...})\n"
    "--request JSON      the whole request as one JSON object:\n"
    "                    {\"api\": NAME, \"version\": N, \"method\": M, \"params\": {...}};\n"
    "                    \"-\" reads it from standard input\n"
    "--log-stderr        writes the plug-in's log lines (always sent to the system\n"
    "                    log) to standard error too\n"
    "--help, -h          prints this text\n"
    "\n"
    "Exit status: 0 success answer, 1 error answer, 2 bad command line or request,\n"
    "or a plug-in that cannot be loaded.\n";

// Thrown for bad command lines; main() prints it with the usage line.
struct UsageError {
  std::string text;
};

bool parseVersion(const std::string& text, int64_t* version) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < 1) {
    return false;
  }
  *version = value;
  return true;
}

Json::Value parseJsonValue(const std::string& name, const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
      throw UsageError{"parameter " + name + ": not JSON: " + errors};
    }
  } catch (const Json::Exception& e) {
    // The reader throws rather than answers for text nested deeper than it
    // reads (its stack limit).
    throw UsageError{"parameter " + name + ": not JSON: " + e.what()};
  }
  return value;
}

void addParameter(Options& options, const std::string& argument) {
  const std::string::size_type equals = argument.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw UsageError{"expected name=JSON, got: " + argument};
  }
  const std::string name = argument.substr(0, equals);
  if (options.params.isMember(name)) {
    throw UsageError{"parameter given twice: " + name};
  }
  options.params[name] = parseJsonValue(name, argument.substr(equals + 1));
}

// Fills api, version, method and params from a whole request: a JSON object
// with "api", "version", "method" and optionally "params", nothing else.
void readRequest(Options& options, const std::string& text) {
  const Json::Value request = parseJsonValue("--request", text);
  if (!request.isObject()) {
    throw UsageError{"--request: not a JSON object"};
  }
  const std::set<std::string> known{"api", "version", "method", "params"};
  for (const std::string& member : request.getMemberNames()) {
    if (known.count(member) == 0) {
      throw UsageError{"--request: unknown member " + member};
    }
  }
  const Json::Value& version = request["version"];
  if (!request["api"].isString() || !request["method"].isString() || request["api"].asString().empty() ||
      request["method"].asString().empty()) {
    throw UsageError{"--request: \"api\" and \"method\" must be non-empty text"};
  }
  if ((version.type() != Json::intValue && version.type() != Json::uintValue) || !version.isInt64() ||
      version.asInt64() < 1) {
    throw UsageError{"--request: \"version\" must be a positive integer"};
  }
  const Json::Value& params = request["params"];
  if (!params.isNull() && !params.isObject()) {
    throw UsageError{"--request: \"params\" must be a JSON object"};
  }
  options.api = request["api"].asString();
  options.method = request["method"].asString();
  options.version = version.asInt64();
  options.params = params.isNull() ? Json::Value(Json::objectValue) : params;
}

// The request on standard input, read up to the host's bound and one byte
// more: a longer request is refused there, so that a sender cannot make the
// host hold (and parse) whatever it pipes in.
std::string readStandardInput() {
  std::string text;
  char buffer[65536];
  while (text.size() <= KIVO::kMaxRequestTextBytes) {
    const size_t wanted = std::min(sizeof(buffer), KIVO::kMaxRequestTextBytes + 1 - text.size());
    const ssize_t got = ::read(STDIN_FILENO, buffer, wanted);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw UsageError{std::string("--request -: cannot read standard input: ") + std::strerror(errno)};
    }
    if (got == 0) {
      return text;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  throw UsageError{"--request -: the request is larger than " + std::to_string(KIVO::kMaxRequestTextBytes) +
                   " bytes"};
}

Options parseArguments(int argc, char** argv) {
  Options options;
  bool haveVersion = false;
  bool haveParameters = false;
  std::string wholeRequest;
  bool haveWholeRequest = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "-h") {
      options.help = true;
      return options;
    }
    if (argument.size() > 1 && argument[0] == '-' && argument.rfind("--", 0) != 0) {
      throw UsageError{"unknown option: " + argument};
    }
    if (argument.rfind("--", 0) != 0) {
      addParameter(options, argument);
      haveParameters = true;
      continue;
    }
    if (argument == "--log-stderr") {
      options.logToStderr = true;
      continue;
    }
    if (argument == "--help") {
      options.help = true;
      return options;
    }
    if (argument != "--plugin" && argument != "--api" && argument != "--method" && argument != "--version" &&
        argument != "--request") {
      throw UsageError{"unknown option: " + argument};
    }
    if (i + 1 >= argc) {
      throw UsageError{"missing value after " + argument};
    }
    const std::string value = argv[++i];
    if (argument == "--plugin") {
      options.plugin = value;
    } else if (argument == "--api") {
      options.api = value;
    } else if (argument == "--method") {
      options.method = value;
    } else if (argument == "--version") {
      if (!parseVersion(value, &options.version)) {
        throw UsageError{"--version needs a positive integer, got: " + value};
      }
      haveVersion = true;
    } else {  // --request
      wholeRequest = value;
      haveWholeRequest = true;
    }
  }
  if (options.plugin.empty()) {
    throw UsageError{"--plugin is required"};
  }
  if (haveWholeRequest) {
    if (!options.api.empty() || !options.method.empty() || haveVersion || haveParameters) {
      throw UsageError{"--request replaces --api, --version, --method and name=JSON parameters"};
    }
    readRequest(options, wholeRequest == "-" ? readStandardInput() : wholeRequest);
    return options;
  }
  if (options.api.empty() || options.method.empty() || !haveVersion) {
    throw UsageError{"--plugin, --api, --version and --method are required"};
  }
  return options;
}

std::string renderLine(const Json::Value& answer) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, answer);
}

// The answer as one line: ToJson() rendered. A success is written around
// its data as the writer lays out that object (members in name order, no
// blanks), so that a large answer is rendered once instead of being copied
// into a second document first.
std::string answerLine(const KIVO::APIResponse& response) {
  if (!response.IsSuccess()) {
    return renderLine(response.ToJson()) + "\n";
  }
  return "{\"data\":" + renderLine(response.GetData()) + ",\"success\":true}\n";
}

// Writes the answer line on `fd` (the saved standard output).
int printAnswer(const KIVO::APIResponse& response, int fd) {
  const std::string line = answerLine(response);
  for (size_t written = 0; written < line.size();) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::cerr << "kivowebapi: cannot write the answer\n";
      return kExitUsage;
    }
    written += static_cast<size_t>(n);
  }
  return response.IsSuccess() ? kExitSuccess : kExitErrorAnswer;
}

// Moves standard output aside so that nothing the plug-in (or a program it
// starts) prints can mix with the answer: descriptor 1 becomes a copy of
// standard error. Returns the descriptor of the real standard output.
int setStandardOutputAside() {
  std::cout.flush();
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    return saved < 0 ? STDOUT_FILENO : saved;
  }
  return saved;
}

int run(const Options& options) {
  if (options.logToStderr) {
    ::openlog("kivowebapi", LOG_PERROR, LOG_USER);
  }
  const int answerFd = setStandardOutputAside();
  // The plug-in stays loaded until the process ends: objects it created
  // (the answer's data) may still refer to its code.
  void* plugin = dlopen(options.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::cerr << "kivowebapi: cannot load plug-in: " << dlerror() << '\n';
    return kExitUsage;
  }
  auto getTable =
      reinterpret_cast<KIVO::GetAPITableFunction>(dlsym(plugin, KIVO::kGetAPITableSymbol));
  if (getTable == nullptr) {
    std::cerr << "kivowebapi: plug-in exports no " << KIVO::kGetAPITableSymbol << '\n';
    return kExitUsage;
  }
  const KIVO::APIEntry* table = getTable();
  if (table == nullptr) {
    std::cerr << "kivowebapi: plug-in returned no method table\n";
    return kExitUsage;
  }

  KIVO::APIResponse response;
  int lookupError = 0;
  const KIVO::APIEntry* entry =
      KIVO::FindAPIEntry(table, options.api, options.version, options.method, &lookupError);
  if (entry == nullptr) {
    response.SetError(lookupError);
    return printAnswer(response, answerFd);
  }
  std::string failure;
  try {
    KIVO::APIRequest request(options.params);
    KIVO::InvokeAPIEntry(*entry, request, response, &failure);
  } catch (const std::exception& e) {
    // Whatever goes wrong around the handler is answered, never a crash.
    response.SetError(KIVO::WEBAPI_HOST_ERR_UNKNOWN);
    failure = std::string("request failed: ") + e.what();
  }
  if (!failure.empty()) {
    std::cerr << "kivowebapi: " << failure << '\n';
  }
  if (!response.IsSuccess() && !options.logToStderr) {
    std::cerr << "kivowebapi: error " << response.GetErrorCode()
              << "; the plug-in's log lines went to the system log (--log-stderr shows them here)\n";
  }
  std::cout.flush();
  return printAnswer(response, answerFd);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parseArguments(argc, argv);
  } catch (const UsageError& error) {
    std::cerr << "kivowebapi: " << error.text << '\n' << kUsage;
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "kivowebapi: cannot read the request: " << e.what() << '\n';
    return kExitUsage;
  }
  if (options.help) {
    std::cout << kUsage << kHelp << std::flush;
    return std::cout ? kExitSuccess : kExitErrorAnswer;
  }
  return run(options);
}
