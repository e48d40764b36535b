#include "platform/standin_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kivo::platform::detail {

std::string rootedPath(const std::string& path) {
  const char* root = std::getenv("KIVOZEB_ROOT");
  // Relative paths are never prefixed.
  if (root == nullptr || root[0] == '\0' || path.empty() || path[0] != '/') {
    return path;
  }
  std::string prefix(root);
  // Dropping trailing slashes avoids a doubled one: "/tmp/r/" and "/var" give "/tmp/r/var". A root
  // of "/" becomes empty and leaves the path unchanged.
  while (!prefix.empty() && prefix.back() == '/') {
    prefix.pop_back();
  }
  return prefix + path;
}

std::string escapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      // Doubling the backslash keeps a literal backslash followed by "t" distinct from an escaped
      // tab.
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

bool readTextFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  // Only the input stream is tested: an empty file sets the fail bit on `content`, yet counts as a
  // successful read of empty text.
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

int runQuietly(const std::vector<std::string>& args) {
  if (args.empty()) {
    return -1;
  }
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    // The pointers borrow from `args`, which outlives the spawn and the wait.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // argv[0] is used as a path, with no PATH search. Errors come back as the return value, not
  // through errno.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  // A signal can interrupt the wait; retrying keeps the child from being left unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kivo::platform::detail
