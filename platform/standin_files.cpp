#include "platform/standin_files.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kivo::platform::detail {

std::string rootedPath(const std::string& path) {
  const char* root = std::getenv("KIVOZEB_ROOT");
  if (root == nullptr || root[0] == '\0' || path.empty() || path[0] != '/') {
    return path;
  }
  std::string prefix(root);
  while (!prefix.empty() && prefix.back() == '/') {
    prefix.pop_back();
  }
  return prefix + path;
}

bool readTextFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    return false;
  }
  text = content.str();
  return true;
}

bool listFolder(const std::string& path, std::vector<std::string>& names) {
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) {
    return false;
  }
  names.clear();
  while (const struct dirent* entry = readdir(folder)) {
    const std::string name(entry->d_name);
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace kivo::platform::detail
