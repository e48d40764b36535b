#include "sensor/suricata_conf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "signature/signature_config.h"
#include "utils/file_utils.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/utf8_text.h"

namespace KIVO::IPS {

namespace {

constexpr char kPlaceholderPrefix[] = "@_kivo_";
constexpr char kSignaturePlaceholder[] = "@_kivo_signature";
const char* const kCompanionSuffixes[] = {"", "_modified", "_filter", "_addition"};

// Whether a variable's text can stand in the double-quoted YAML scalar the
// template puts it into, and nowhere else: UTF-8 text of characters a YAML
// reader takes as printable and not as a line break (no C0 or C1 control,
// DEL, NEL, line or paragraph separator, byte-order mark, U+FFFE or U+FFFF),
// without the double quote and backslash that would end or escape the
// scalar, and without the placeholder prefix, which the generated file
// must never gain from a variable. Once the text is known to be UTF-8, each
// refused character above U+007F has exactly one byte form to look for.
bool isEngineVariableText(const std::string& text) {
  if (!Utils::isUtf8Text(text) || text.find(kPlaceholderPrefix) != std::string::npos) {
    return false;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == '"' || byte == '\\' || byte == 0x7F) {
      return false;
    }
  }
  static const char* const kRefused[] = {
      "\xE2\x80\xA8",  // line separator
      "\xE2\x80\xA9",  // paragraph separator
      "\xEF\xBB\xBF",  // byte-order mark
      "\xEF\xBF\xBE",  // U+FFFE
      "\xEF\xBF\xBF",  // U+FFFF
  };
  for (const char* refused : kRefused) {
    if (text.find(refused) != std::string::npos) {
      return false;
    }
  }
  // C1 controls (NEL among them): U+0080..U+009F, lead byte C2.
  for (size_t at = text.find('\xC2'); at != std::string::npos; at = text.find('\xC2', at + 1)) {
    if (static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

// The top-level settings that the engine reads again when it reloads its
// rules: it loads the configuration file afresh and builds the new detection
// engine from these. Every other setting (interfaces and queue, fail-open,
// outputs and logging, the command socket, stream, flow and app-layer
// settings, threading, ...) is read once, when the engine starts, and a
// change to it takes a restart.
const char* const kReloadedSettings[] = {
    "vars",                   // address and port variables (HOME_NET, ...)
    "default-rule-path",      // the rule files' folder
    "rule-files",             // the rule-file list
    "classification-file",    // classtypes and their priorities
    "reference-config-file",  // reference kinds
    "threshold-file",         // thresholds and suppressions
};

// A configuration text as its top-level settings, in order: each entry is
// a setting's name and its whole text (its line, the indented lines, list
// items, comments and blank lines after it up to the next setting). Lines
// before the first setting (the YAML header) form entries of their own.
std::vector<std::pair<std::string, std::string>> topLevelSettings(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> settings;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    start = end;
    const char first = line[0];
    const bool continues = first == ' ' || first == '\t' || first == '#' || first == '-' || first == '\n' ||
                           first == '\r';
    if (continues && !settings.empty()) {
      settings.back().second += line;
      continue;
    }
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon == std::string::npos ? line.find_first_of("\r\n") : colon);
    settings.emplace_back(std::move(name), line);
  }
  return settings;
}

bool isReloaded(const std::string& setting) {
  for (const char* reloaded : kReloadedSettings) {
    if (setting == reloaded) {
      return true;
    }
  }
  return false;
}

// The value of a one-line setting's text ("name: value\n"), trimmed.
std::string settingValue(const std::string& text) {
  const size_t colon = text.find(':');
  const size_t end = text.find('\n');
  std::string value =
      colon == std::string::npos || colon > end ? "" : text.substr(colon + 1, end == std::string::npos ? end : end - colon - 1);
  const size_t first = value.find_first_not_of(" \t\r");
  const size_t last = value.find_last_not_of(" \t\r");
  return first == std::string::npos ? "" : value.substr(first, last - first + 1);
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

SuricataConf::SuricataConf() = default;

bool SuricataConf::getVariables(Json::Value& out) {
  out.clear();
  if (!vars.get(out)) {
    KIVO_LOG_ERR("Failed to get variable config");
    setError(vars.getError());
    return false;
  }
  return true;
}

bool SuricataConf::checkVariables(const Json::Value& values) const {
  if (!values.isObject() || values.empty()) {
    KIVO_LOG_ERR("No variables given");
    return false;
  }
  for (const ConfigKey* key = vars.getKeys(); key->type != Json::nullValue; ++key) {
    if (!values.isMember(key->name)) {
      continue;
    }
    const Json::Value& value = values[key->name];
    if (!value.isString() || !isEngineVariableText(value.asString())) {
      KIVO_LOG_ERR("Invalid variable [%s]", key->name);
      return false;
    }
  }
  return true;
}

bool SuricataConf::setVariables(const Json::Value& values) {
  if (!checkVariables(values)) {
    KIVO_LOG_ERR("Invalid parameters");
    setError(Utils::WEBAPI_ERR_IPS_INVALID_PARAM);
    return false;
  }
  if (!vars.set(values)) {
    KIVO_LOG_ERR("Failed to set variable config");
    setError(vars.getError());
    return false;
  }
  return true;
}

bool SuricataConf::buildSignatureString(std::string& out) {
  out.clear();
  SignatureConfig config;
  std::map<std::string, _signature_info> classes;
  bool read = false;
  try {
    read = config.get(classes);
  } catch (const std::exception& e) {
    // A failing policy query must not end the engine's configuration with
    // an exception: it is a settings read failure like any other.
    KIVO_LOG_ERR("Get exception while reading classtype settings: %s", e.what());
    config.setError(Utils::WEBAPI_ERR_IPS_GENERAL);
  }
  if (!read) {
    KIVO_LOG_ERR("Failed to get signature map");
    setError(config.isError() ? config.getError() : Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  for (const auto& [name, info] : classes) {
    if (!info.enabled) {
      continue;
    }
    for (const char* suffix : kCompanionSuffixes) {
      out += " - " + name + suffix + "\n";
    }
  }
  return true;
}

std::string SuricataConf::getSignatureString() {
  std::string list;
  buildSignatureString(list);
  return list;
}

bool SuricataConf::initReplaceMap() {
  Json::Value values;
  if (!vars.get(values)) {
    KIVO_LOG_ERR("Failed to get var conf");
    setError(vars.getError());
    return false;
  }
  std::string signatures;
  if (!buildSignatureString(signatures)) {
    return false;
  }
  std::map<std::string, std::string> fresh;
  fresh.emplace(kSignaturePlaceholder, signatures);
  for (const ConfigKey* key = vars.getKeys(); key->type != Json::nullValue; ++key) {
    fresh.emplace(std::string(kPlaceholderPrefix) + key->name, values[key->name].asString());
  }
  replaceMap.swap(fresh);
  return true;
}

std::string SuricataConf::getReplacedString(std::string line) {
  // The line as pieces, each either template text or a replacement; only
  // template text is searched, so a replacement is never read as holding a
  // placeholder of its own.
  struct Piece {
    std::string text;
    bool replaced;
  };
  std::vector<Piece> pieces{{std::move(line), false}};
  for (const auto& [placeholder, replacement] : replaceMap) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].replaced) {
        continue;
      }
      const size_t at = pieces[i].text.find(placeholder);
      if (at == std::string::npos) {
        continue;
      }
      std::string after = pieces[i].text.substr(at + placeholder.size());
      pieces[i].text.resize(at);
      pieces.insert(pieces.begin() + static_cast<long>(i) + 1,
                    {Piece{replacement, true}, Piece{std::move(after), false}});
      break;
    }
  }
  std::string out;
  for (const Piece& piece : pieces) {
    out += piece.text;
  }
  return out;
}

bool SuricataConf::writeConfiguration(FILE* source) {
  const std::string target = Utils::resolvePath(Paths::kSuricataConf);
  std::optional<Utils::AtomicFile> output;
  try {
    // Readable by the engine whatever user it runs as; it holds no secret.
    output.emplace(target, 0644);
  } catch (const std::exception&) {
    KIVO_LOG_ERR("Failed to mkstemp [%s]", (target + ".XXXXXX").c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }

  char* buffer = nullptr;
  size_t capacity = 0;
  const std::unique_ptr<char*, void (*)(char**)> release(&buffer, [](char** held) { std::free(*held); });
  ssize_t length = 0;
  while ((length = ::getline(&buffer, &capacity, source)) >= 0) {
    const std::string line = getReplacedString(std::string(buffer, static_cast<size_t>(length)));
    try {
      output->append(line);
    } catch (const std::exception&) {
      KIVO_LOG_ERR("Failed to write line [%s] by fputs()", line.c_str());
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
  }
  if (std::ferror(source) != 0) {
    KIVO_LOG_ERR("File read not complete, error occurs");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  try {
    output->close();
  } catch (const std::exception&) {
    KIVO_LOG_ERR("Failed to close output tmp file");
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  try {
    output->commit();
  } catch (const std::exception&) {
    KIVO_LOG_ERR("Failed to rename [%s] to [%s]", output->path().c_str(), target.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

bool SuricataConf::apply() {
  const std::string templatePath = Utils::resolvePath(Paths::kSuricataTemplate);
  const std::unique_ptr<FILE, FileCloser> source(std::fopen(templatePath.c_str(), "r"));
  if (!source) {
    KIVO_LOG_ERR("Failed to open file [%s]", templatePath.c_str());
    setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  // The placeholders are resolved before the temporary file exists, so a
  // settings read failure leaves nothing behind and the old configuration
  // (with its rule files) in force.
  if (!initReplaceMap()) {
    KIVO_LOG_ERR("Failed to init replace map");
    if (!isError()) {
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
    }
    return false;
  }
  // A variable stored by other means than setVariables (an older package,
  // an edited file) is held to the same rules: a configuration the engine
  // cannot read, or one with a variable read as something else, is never
  // written.
  for (const auto& [placeholder, replacement] : replaceMap) {
    if (placeholder != kSignaturePlaceholder && !isEngineVariableText(replacement)) {
      KIVO_LOG_ERR("Invalid variable [%s]", placeholder.substr(sizeof(kPlaceholderPrefix) - 1).c_str());
      setError(Utils::WEBAPI_ERR_IPS_GENERAL);
      return false;
    }
  }
  return writeConfiguration(source.get());
}

bool SuricataConf::reloadTakes(const std::string& started, const std::string& now, std::string& differing) {
  std::vector<std::pair<std::string, std::string>> before = topLevelSettings(started);
  std::vector<std::pair<std::string, std::string>> after = topLevelSettings(now);
  const auto dropReloaded = [](std::vector<std::pair<std::string, std::string>>& settings) {
    settings.erase(std::remove_if(settings.begin(), settings.end(),
                                  [](const std::pair<std::string, std::string>& s) { return isReloaded(s.first); }),
                   settings.end());
  };
  dropReloaded(before);
  dropReloaded(after);
  for (size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
    if (i >= before.size() || i >= after.size() || before[i] != after[i]) {
      differing = i < after.size() ? after[i].first : before[i].first;
      return false;
    }
  }
  differing.clear();
  return true;
}

bool SuricataConf::countListedRules(const std::string& conf, long long& rules, std::string& why) {
  rules = 0;
  std::string folder;
  std::vector<std::string> files;
  bool listed = false;
  for (const auto& [name, text] : topLevelSettings(conf)) {
    if (name == "default-rule-path") {
      folder = settingValue(text);
    } else if (name == "rule-files") {
      listed = true;
      std::istringstream lines(text.substr(text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1));
      for (std::string line; std::getline(lines, line);) {
        const size_t dash = line.find_first_not_of(" \t");
        if (dash == std::string::npos || line[dash] != '-') {
          continue;
        }
        const size_t file = line.find_first_not_of(" \t", dash + 1);
        const size_t last = line.find_last_not_of(" \t\r");
        if (file != std::string::npos && last >= file) {
          files.push_back(line.substr(file, last - file + 1));
        }
      }
    }
  }
  if (!listed || folder.empty()) {
    why = listed ? "no default-rule-path" : "no rule-files";
    return false;
  }
  for (const std::string& file : files) {
    const std::string path = file[0] == '/' ? file : folder + "/" + file;
    std::ifstream in(Utils::resolvePath(path), std::ios::binary);
    if (!in) {
      why = "cannot read " + path;
      return false;
    }
    bool continued = false;
    for (std::string line; std::getline(in, line);) {
      if (!continued && (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == '\r')) {
        continue;
      }
      const size_t last = line.find_last_not_of(" \t\r\v\f");
      continued = last != std::string::npos && line[last] == '\\';
      if (!continued) {
        ++rules;
      }
    }
    if (in.bad()) {
      why = "cannot read " + path;
      return false;
    }
  }
  return true;
}

}  // namespace KIVO::IPS
