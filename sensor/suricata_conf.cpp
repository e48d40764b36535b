#include "sensor/suricata_conf.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "config/signature_config.h"
#include "utils/file_utils.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace KIVO::IPS {

namespace {

constexpr char kPlaceholderPrefix[] = "@_kivo_";
constexpr char kSignaturePlaceholder[] = "@_kivo_signature";
const char* const kCompanionSuffixes[] = {"", "_modified", "_filter", "_addition"};

// Characters that would end or escape the double-quoted YAML scalar a
// variable is substituted into, or break its line.
bool breaksQuotedScalar(const std::string& text) {
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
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
    if (!value.isString() || breaksQuotedScalar(value.asString())) {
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
  for (const auto& [placeholder, replacement] : replaceMap) {
    const size_t at = line.find(placeholder);
    if (at != std::string::npos) {
      line.replace(at, placeholder.size(), replacement);
    }
  }
  return line;
}

bool SuricataConf::writeConfiguration(FILE* source) {
  const std::string target = Utils::resolvePath(Paths::kSuricataConf);
  std::optional<Utils::AtomicFile> output;
  try {
    output.emplace(target);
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
  return writeConfiguration(source.get());
}

}  // namespace KIVO::IPS
