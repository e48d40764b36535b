/*
 * Gives a test a throwaway directory tree that stands in for the machine's file system, with
 * KIVOZEB_ROOT pointing at it until the object goes. Methods take a path as the system knows it
 * and put the root in front. Programs installed in the tree are shell scripts that append their
 * call to one shared program.log before doing their work, and programLog() and programRuns() read
 * that file back.
 */
#include "tests/support/scratch_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kivozeb::test {

ScratchRoot::ScratchRoot() {
  char pattern[] = "/tmp/kivozeb-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root_ = pattern;
  // mkdtemp() makes the folder 0700; other users need read and search permission to reach files
  // inside.
  chmod(root_.c_str(), 0755);
  if (const char* previous = std::getenv("KIVOZEB_ROOT")) {
    hadPreviousRoot_ = true;
    // Copied into a string because the setenv() below may invalidate what getenv() returned.
    previousRoot_ = previous;
  }
  setenv("KIVOZEB_ROOT", root_.c_str(), 1);

  for (const char* dir : {"/tmp", "/tmp/lock", "/var/packages/Ormsgard/etc",
                          "/var/packages/Ormsgard/target/etc/rules/suricata/rules",
                          "/var/packages/Ormsgard/target/etc/rules/suricata/signatures",
                          "/var/db/kivozeb-database", "/var/run/upstart", "/bin", "/sbin",
                          "/usr/bin"}) {
    makeDir(dir);
  }
  // Set by chmod() because create_directories() is subject to the umask; 01777 lets every user
  // create files, with the sticky bit guarding those of others.
  chmod(path("/tmp").c_str(), 01777);
  for (const char* program : {"/bin/mv", "/bin/cp", "/bin/rm", "/bin/tar", "/bin/touch",
                              "/bin/mkdir"}) {
    installPassThrough(program);
  }
}

ScratchRoot::~ScratchRoot() {
  if (hadPreviousRoot_) {
    setenv("KIVOZEB_ROOT", previousRoot_.c_str(), 1);
  } else {
    unsetenv("KIVOZEB_ROOT");
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string ScratchRoot::path(const std::string& systemPath) const {
  return root_ + systemPath;
}

void ScratchRoot::makeDir(const std::string& systemPath) const {
  fs::create_directories(path(systemPath));
}

void ScratchRoot::writeFile(const std::string& systemPath, const std::string& content) const {
  const fs::path target(path(systemPath));
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    throw std::runtime_error("cannot write " + target.string());
  }
}

std::string ScratchRoot::readFile(const std::string& systemPath) const {
  std::ifstream in(path(systemPath), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ScratchRoot::exists(const std::string& systemPath) const {
  struct stat info;
  // lstat() does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path(systemPath).c_str(), &info) == 0;
}

void ScratchRoot::installProgram(const std::string& systemPath, const std::string& body) const {
  std::ostringstream script;
  // With root /tmp/r, calling /bin/mv with a and b appends /bin/mv, a and b, separated by tabs, to
  // /tmp/r/program.log; the body runs after that.
  script << "#!/bin/sh\n"
         << "{ printf '%s' '" << systemPath << "'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done;"
         << " printf '\\n'; } >> '" << root_ << "/program.log'\n"
         << body << "\n";
  writeFile(systemPath, script.str());
  chmod(path(systemPath).c_str(), 0755);
}

void ScratchRoot::installPassThrough(const std::string& systemPath) const {
  // The path inside the script names the machine's own program, and exec makes its exit status the
  // script's.
  installProgram(systemPath, "exec '" + systemPath + "' \"$@\"");
}

void ScratchRoot::linkMachineProgram(const std::string& systemPath) const {
  const fs::path link(path(systemPath));
  fs::create_directories(link.parent_path());
  // create_symlink() fails on an existing name, so a script installed there has to go first; runs
  // through the link add no line to program.log.
  fs::remove(link);
  fs::create_symlink(systemPath, link);
}

std::string ScratchRoot::programLog() const {
  std::ifstream in(root_ + "/program.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ScratchRoot::programRuns() const {
  std::vector<std::string> lines;
  std::istringstream in(programLog());
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string sharedDataDir() {
  // A folder named in the environment replaces the one beside the
  // repository; naming one that does not exist runs the tests as on a plain
  // clone.
  if (const char* fromEnv = std::getenv("KIVOZEB_DATA_DIR")) {
    return fs::is_directory(fromEnv) ? std::string(fromEnv) : std::string();
  }
  return fs::is_directory(KIVOZEB_DATA_DIR) ? std::string(KIVOZEB_DATA_DIR) : std::string();
}

std::string sourceDir() { return KIVOZEB_SOURCE_DIR; }

std::string realRulesetDir(const std::string& name, bool* isExcerpt) {
  const std::string data = sharedDataDir();
  // The full set counts only when its rules folder exists; otherwise the path under the source
  // tree is returned unchecked.
  const bool full = !data.empty() && fs::is_directory(data + "/" + name + "/rules");
  if (isExcerpt != nullptr) {
    *isExcerpt = !full;
  }
  return full ? data + "/" + name + "/rules" : sourceDir() + "/tests/data/rulesets/" + name + "/rules";
}

}  // namespace kivozeb::test
