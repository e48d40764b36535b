#ifndef KIVOZEB_TESTS_SENSOR_ENGINE_CONFIG_FIXTURE_H
#define KIVOZEB_TESTS_SENSOR_ENGINE_CONFIG_FIXTURE_H

// Helpers of the engine configuration tests: the shipped template put in
// place, the generated file read back through a real YAML parser, and a
// listing of the configuration folder (to see leftover temporary files).

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "tests/support/scratch_root.h"
#include "utils/paths.h"

namespace kivozeb::test {

/// The folder of the template and the generated configuration.
inline std::string engineConfigDir() {
  const std::string conf = KIVO::IPS::Paths::kSuricataConf;
  return conf.substr(0, conf.rfind('/'));
}

/// Puts the template and the threshold file that the package ships in
/// place in the scratch root.
inline void installShippedTemplate(const ScratchRoot& root) {
  root.makeDir(engineConfigDir());
  std::filesystem::copy_file(sourceDir() + "/sensor/suricata.yaml.template",
                             root.path(KIVO::IPS::Paths::kSuricataTemplate),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(sourceDir() + "/sensor/threshold.config",
                             root.path(KIVO::IPS::Paths::kThresholdConfig),
                             std::filesystem::copy_options::overwrite_existing);
}

/// Names of the entries of the configuration folder.
inline std::set<std::string> engineConfigDirEntries(const ScratchRoot& root) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root.path(engineConfigDir()))) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

/// Loads a YAML file with the system Python's YAML module (safe loader, from
/// Debian's python3-yaml) and returns the document as JSON. False with the parser's message in `error` when the
/// file is not valid YAML.
inline bool loadYaml(const std::string& path, Json::Value& document, std::string& error) {
  const std::string command =
      "/usr/bin/python3 -c 'import sys,yaml,json; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' '" + path +
      "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    error = "cannot run python3";
    return false;
  }
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = output;
    return false;
  }
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(output);
  if (!Json::parseFromStream(builder, in, &document, &errors)) {
    error = "not JSON: " + errors + "\n" + output;
    return false;
  }
  return true;
}

}  // namespace kivozeb::test

#endif
