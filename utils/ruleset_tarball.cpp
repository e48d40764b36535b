#include "utils/ruleset_tarball.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/klibc.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/string_utils.h"

namespace KIVO::IPS::Utils {
namespace {

// Every line tar writes for `option` on the tarball. False when it does not
// start or exits with a status other than 0.
bool listTarball(const char* option, const std::string& tarball, std::vector<std::string>& lines) {
  const std::string tar = resolvePath(Paths::kTar);
  FILE* stream = KLIBCPopen(tar.c_str(), "r", option, tarball.c_str(), nullptr);
  if (stream == nullptr) {
    return false;
  }
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length = 0;
  while ((length = ::getline(&buffer, &capacity, stream)) >= 0) {
    std::string line(buffer, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
  }
  std::free(buffer);
  return KLIBCPclose(stream) == 0;
}

bool isRulesetMemberName(const std::string& name) {
  const std::string top = std::string(kRulesetTopFolder) + "/";
  if (name != kRulesetTopFolder && name.compare(0, top.size(), top) != 0) {
    return false;
  }
  for (const std::string& component : StringUtils::split(name, '/')) {
    if (component == "..") {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isRulesetTarballSound(const std::string& tarball) {
  std::vector<std::string> names;
  if (!listTarball("-tzf", tarball, names)) {
    KIVO_LOG_ERR("Failed to list tarball [%s]", tarball.c_str());
    return false;
  }
  if (names.empty()) {
    KIVO_LOG_ERR("Tarball [%s] holds no %s/ folder", tarball.c_str(), kRulesetTopFolder);
    return false;
  }
  for (const std::string& name : names) {
    if (!isRulesetMemberName(name)) {
      KIVO_LOG_ERR("Tarball [%s] holds member [%s] outside %s/", tarball.c_str(), name.c_str(),
                   kRulesetTopFolder);
      return false;
    }
  }
  // The verbose listing begins each member's line with its type, as ls
  // shows it: "-" for a regular file, "d" for a folder.
  std::vector<std::string> details;
  if (!listTarball("-tvzf", tarball, details)) {
    KIVO_LOG_ERR("Failed to list tarball [%s]", tarball.c_str());
    return false;
  }
  for (const std::string& line : details) {
    if (line.empty() || (line[0] != '-' && line[0] != 'd')) {
      KIVO_LOG_ERR("Tarball [%s] holds a member that is neither file nor folder [%s]", tarball.c_str(),
                   line.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace KIVO::IPS::Utils
