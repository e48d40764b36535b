// kivowebapi: runs one request against a web API plug-in, as the router's
// host would, and prints the answer as one JSON line.
//
//   kivowebapi --plugin PATH --api NAME --version N --method M [name=JSON ...]
//
// Each name=JSON argument is one request parameter; the value is JSON text
// (a number, "quoted text", true/false, an array or an object). Exit status:
// 0 success answer, 1 error answer, 2 usage error or plug-in load failure.

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/webapi.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string plugin;
  std::string api;
  int64_t version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
};

const char kUsage[] =
    "usage: kivowebapi --plugin PATH --api NAME --version N --method M [name=JSON ...]\n";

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
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    throw UsageError{"parameter " + name + ": not JSON: " + errors};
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

Options parseArguments(int argc, char** argv) {
  Options options;
  bool haveVersion = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--", 0) != 0) {
      addParameter(options, argument);
      continue;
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
    } else {
      throw UsageError{"unknown option: " + argument};
    }
  }
  if (options.plugin.empty() || options.api.empty() || options.method.empty() || !haveVersion) {
    throw UsageError{"--plugin, --api, --version and --method are required"};
  }
  return options;
}

std::string renderLine(const Json::Value& answer) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, answer);
}

int printAnswer(const KIVO::APIResponse& response) {
  std::cout << renderLine(response.ToJson()) << std::endl;
  return response.IsSuccess() ? kExitSuccess : kExitErrorAnswer;
}

int run(const Options& options) {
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
    return printAnswer(response);
  }
  KIVO::APIRequest request(options.params);
  std::string failure;
  KIVO::InvokeAPIEntry(*entry, request, response, &failure);
  if (!failure.empty()) {
    std::cerr << "kivowebapi: " << failure << '\n';
  }
  return printAnswer(response);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parseArguments(argc, argv);
  } catch (const UsageError& error) {
    std::cerr << "kivowebapi: " << error.text << '\n' << kUsage;
    return kExitUsage;
  }
  return run(options);
}
