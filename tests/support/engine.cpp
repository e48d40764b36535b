/*
 * Runs the Suricata engine as a child process and collects what it prints through files. Runs
 * start with engineBinary(), whose empty result makes the callers return early instead of
 * throwing. Configuration tests and the inline engine work on a copy of the configuration whose
 * package paths point into the scratch root; engineTestRules() writes its lines to a file and
 * hands that to engineTestConfig(). InlineEngine holds its process from constructor to destructor,
 * while the other runs wait for the exit. ruleOptionKeywords() is plain text parsing and needs no
 * engine.
 */
#include "tests/support/engine.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "utils/paths.h"

extern char** environ;

namespace kivozeb::test {
namespace {

// A file that cannot be opened reads as an empty string, so output() can be polled before the
// engine has created its log.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeWhole(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Starts `argv` (in `workDir` when given) with stdout and stderr in
// `outputFile`; its process id, or -1 when it did not start.
pid_t spawnCapturing(const std::vector<std::string>& argv, const std::string& outputFile,
                     const std::string& workDir = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order added: descriptor 1 must be open before it is duplicated to 2.
  // Both then share one file offset, so the two streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] has to be a path to the program.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Runs `argv` with stdout and stderr in `outputFile`; the exit status, or -1.
int runCapturing(const std::vector<std::string>& argv, const std::string& outputFile,
                 const std::string& workDir = "") {
  const pid_t pid = spawnCapturing(argv, outputFile, workDir);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal gives -1, the same as one that never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string engineBinary(std::string* why) {
  const char* configured = std::getenv("KIVOZEB_ENGINE");
  // A non-empty KIVOZEB_ENGINE replaces the default path outright; if it is not executable, the
  // default is not tried.
  const std::string program = (configured != nullptr && *configured != '\0')
                                  ? std::string(configured)
                                  : sourceDir() + "/../shared/engine/bin/suricata";
  if (access(program.c_str(), X_OK) != 0) {
    if (why != nullptr) *why = "no inspection engine at " + program;
    return "";
  }
  // The process id in the name keeps test programs running at the same time from sharing the file.
  const std::string probe = std::filesystem::temp_directory_path().string() + "/kivozeb-engine-probe." +
                            std::to_string(getpid());
  // An executable file may still fail to run, for example when a shared library is missing, so a
  // short version call proves it and its output explains a failure.
  const int status = runCapturing({program, "-V"}, probe);
  const std::string output = readWhole(probe);
  std::filesystem::remove(probe);
  if (status != 0) {
    if (why != nullptr) *why = "the inspection engine at " + program + " cannot run here: " + output;
    return "";
  }
  return program;
}

std::string engineConfigCopy(const ScratchRoot& root, const std::string& work) {
  // Only the package paths move into the scratch root.
  std::string conf = readWhole(root.path(KIVO::IPS::Paths::kSuricataConf));
  const std::string package = KIVO::IPS::Paths::kPackageDir;
  const std::string moved = root.path(package);
  // The search resumes behind the inserted text, because the moved path may contain the package
  // path again and would otherwise be replaced without end. A match at 10 with a moved path of 30
  // characters resumes at 40.
  for (size_t at = conf.find(package); at != std::string::npos; at = conf.find(package, at + moved.size())) {
    conf.replace(at, package.size(), moved);
  }
  std::filesystem::create_directories(work);
  const std::string confCopy = work + "/suricata.yaml";
  writeWhole(confCopy, conf);
  return confCopy;
}

InlineEngine::InlineEngine(const ScratchRoot& root, const std::string& netns, int queue) {
  const std::string program = engineBinary();
  if (program.empty()) return;
  const std::string work = root.path("/tmp/engine-inline");
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/log");
  const std::string conf = engineConfigCopy(root, work);
  outputFile_ = work + "/output.txt";
  // The engine's own messages go to the log file the configuration names.
  engineLog_ = root.path(KIVO::IPS::Paths::kEngineLogDir) + "/suricata.log";
  // An old log could already hold "engine started" and make the wait below succeed at once.
  std::filesystem::remove(engineLog_);
  std::filesystem::create_directories(root.path(KIVO::IPS::Paths::kEngineLogDir));
  // `ip netns exec` replaces itself with the engine, so the process id kept here is the engine's
  // own and the destructor's signals reach it.
  const std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", netns, program, "-c", conf,
                                         "-l", work + "/log", "-q", std::to_string(queue)};
  const pid_t pid = spawnCapturing(argv, outputFile_, work);
  if (pid < 0) return;
  pid_ = pid;
  // Polls about 30 seconds, 300 rounds of 100 ms. When time runs out, `pid_` stays set so that the
  // destructor still stops the process.
  for (int waited = 0; waited < 300 && !started_; ++waited) {
    const std::string text = output();
    started_ = text.find("engine started") != std::string::npos;
    int status = 0;
    if (!started_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already collected the exited child; clearing the id keeps the destructor from
      // signalling a process that later gets the same number.
      pid_ = -1;
      return;
    }
    if (!started_) usleep(100000);
  }
}

InlineEngine::~InlineEngine() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Allows about 10 seconds for an orderly end before SIGKILL; the last waitpid then blocks so
  // that no zombie remains.
  for (int waited = 0; waited < 100; ++waited) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    usleep(100000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

std::string InlineEngine::output() const {
  std::string text = readWhole(outputFile_);
  return text + readWhole(engineLog_);
}

EngineRun engineTestConfig(const ScratchRoot& root, const std::string& ruleFile) {
  EngineRun run;
  // When no engine is usable, the reason goes straight into `run.output` and the status keeps its
  // initial value.
  const std::string program = engineBinary(&run.output);
  if (program.empty()) return run;

  const std::string work = root.path("/tmp/engine-test");
  const std::string engineLog = root.path(KIVO::IPS::Paths::kEngineLogDir) + "/suricata.log";
  // Only the log folder is cleared, not `work` itself: engineTestRules() has already put its rule
  // file there.
  std::filesystem::remove_all(work + "/log");
  std::filesystem::remove(engineLog);
  std::filesystem::create_directories(work + "/log");
  std::filesystem::create_directories(root.path(KIVO::IPS::Paths::kEngineLogDir));
  const std::string confCopy = engineConfigCopy(root, work);

  std::vector<std::string> argv = {program, "-T", "-c", confCopy, "-l", work + "/log"};
  if (!ruleFile.empty()) {
    // With -S Suricata loads this file alone, in place of the rule files named in the
    // configuration.
    argv.push_back("-S");
    argv.push_back(ruleFile);
  }
  const std::string outputFile = work + "/output.txt";
  run.status = runCapturing(argv, outputFile, work);
  run.output = readWhole(outputFile);
  // The engine's own messages go to the log file the configuration names.
  const std::string logText = readWhole(engineLog);
  if (!logText.empty()) run.output += "\n-- " + engineLog + " --\n" + logText;
  return run;
}

EngineRun engineTestRules(const ScratchRoot& root, const std::vector<std::string>& lines) {
  const std::string work = root.path("/tmp/engine-test");
  std::filesystem::create_directories(work);
  const std::string rules = work + "/lines.rules";
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  writeWhole(rules, content);
  return engineTestConfig(root, rules);
}

std::set<std::string> engineKeywords() {
  std::set<std::string> keywords;
  const std::string program = engineBinary();
  if (program.empty()) return keywords;
  const std::string listing = std::filesystem::temp_directory_path().string() + "/kivozeb-engine-keywords." +
                              std::to_string(getpid());
  const int status = runCapturing({program, "--list-keywords=csv"}, listing);
  std::istringstream in(readWhole(listing));
  std::filesystem::remove(listing);
  if (status != 0) return keywords;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // Takes the text before the first ';', or the whole line when there is none.
    const std::string name = line.substr(0, line.find(';'));
    if (!name.empty()) keywords.insert(name);
  }
  return keywords;
}

std::vector<std::string> ruleOptionKeywords(const std::string& line) {
  std::vector<std::string> keywords;
  const size_t open = line.find('(');
  if (open == std::string::npos) return keywords;
  std::string option;
  bool quoted = false;
  auto finish = [&keywords](std::string text) {
    // Cuts an option at its first colon and trims blanks: ` sid:1` gives "sid", and `nocase` stays
    // whole. A blank option adds nothing.
    const size_t colon = text.find(':');
    text = text.substr(0, colon);
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    if (first != std::string::npos) keywords.push_back(text.substr(first, last - first + 1));
  };
  for (size_t i = open + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      // A backslash is copied together with the next character, so an escaped quote does not
      // toggle `quoted` and an escaped ';' does not end the option.
      option += c;
      option += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      option += c;
    } else if (c == ';' && !quoted) {
      // Only a ';' outside quotes ends an option: `(msg:"a;b"; sid:1;)` gives "msg" and "sid", in
      // rule order and with repeats kept.
      finish(option);
      option.clear();
    } else if (c == ')' && !quoted && line.find_first_not_of(" \t\r", i + 1) == std::string::npos) {
      // A ')' closes the rule only when nothing but blanks follows; an earlier one is kept as
      // option text.
      break;
    } else {
      option += c;
    }
  }
  return keywords;
}

}  // namespace kivozeb::test
