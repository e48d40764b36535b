/*
 * Runs programs without a shell, pumps their input and output, and reduces their end to one status
 * number. The free functions go through runProgram, which builds a ProgramRun, feeds what it reads
 * into a LineSplitter for the log or into the caller's string, and flushes the splitter once the
 * run has ended. Within a run, readReady does the reading and writing, readToEnd drives it with
 * poll, and reap collects the exit status. A descriptor of -1 means closed and a pid of -1 means
 * nothing left to kill or wait for, and the methods rely on both marks.
 */
#include "utils/program_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "utils/log.h"
#include "utils/paths.h"

extern char** environ;

namespace KIVO::IPS::Utils {
namespace {

// The longest piece of a printed line logged as one line: a program that
// never ends a line still costs bounded memory.
constexpr size_t kLoggedLineBytes = 4096;

// Lines printed by a program, each logged at debug level after its name.
LineSplitter lineLogger(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name;
  // "/sbin/ip" gives "ip".
  const std::string name = path.substr(path.rfind('/') + 1);
  return LineSplitter(kLoggedLineBytes, [name](const std::string& line, bool) {
    KIVO_LOG_DEBUG("%s: %s", name.c_str(), line.c_str());
  });
}

// Resetting to -1 makes a second call harmless, so cleanup paths may overlap without closing a
// number that has since been reused.
void closeIfOpen(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Runs `path` with `args` and waits for it. With `output`, its standard
// output is collected there (the first `limit` bytes; the rest is read and
// dropped so that the program never waits on a full pipe) and its standard
// error is logged; without, both are logged, through one pipe, so in the
// order printed. Returns the exit status; below 0 when it did not start or
// did not exit normally.
int runProgram(const std::string& path, const std::vector<std::string>& args, std::string* output, size_t limit,
               const std::string* input = nullptr) {
  // Declared before the run because the sinks hold a reference to it: it must be destroyed after
  // them.
  LineSplitter logged = lineLogger(path);
  const auto log = [&logged](const char* data, size_t size) { logged.add(data, size); };
  ProgramOptions options;
  options.errorsWithOutput = output == nullptr;
  options.input = input;
  ProgramRun run(
      path, args, options,
      output == nullptr ? ProgramRun::Sink(log)
                        : ProgramRun::Sink([output, limit](const char* data, size_t size) {
                            if (output->size() < limit) {
                              // With a limit of 10 and 8 bytes held, a piece of 5 adds 2; later
                              // pieces are dropped.
                              output->append(data, std::min(size, limit - output->size()));
                            }
                          }),
      log);
  const int status = run.wait();
  logged.finish();
  return status;
}

}  // namespace

// ---- ProgramRun -------------------------------------------------------------

ProgramRun::ProgramRun(const std::string& path, const std::vector<std::string>& args, const ProgramOptions& options,
                       Sink output, Sink errors)
    : ownGroup_(options.ownProcessGroup), output_(std::move(output)), errors_(std::move(errors)) {
  int outFds[2] = {-1, -1};
  int errFds[2] = {-1, -1};
  int inFds[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // a write end would keep the reader from ever seeing the end. The dup2 copies made for the child
  // do not carry the flag.
  if (pipe2(outFds, O_CLOEXEC) != 0 || (!options.errorsWithOutput && pipe2(errFds, O_CLOEXEC) != 0) ||
      (options.input != nullptr && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inFds) != 0)) {
    for (int* fd : {&outFds[0], &outFds[1], &errFds[0], &errFds[1]}) {
      closeIfOpen(*fd);
    }
    KIVO_LOG_ERR("Failed to run %s: no pipe", path.c_str());
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, inFds[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, options.errorsWithOutput ? outFds[1] : errFds[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is reset explicitly for the child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (ownGroup_) {
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is why the
    // destructor can signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  // The array borrows the characters of `path` and `args`, which stay alive through the spawn
  // call; argv[0] is the full path.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends, or reads would never report the end of
  // the output.
  closeIfOpen(outFds[1]);
  closeIfOpen(errFds[1]);
  closeIfOpen(inFds[0]);
  // posix_spawn returns the error number itself, so it is passed to strerror in place of errno.
  if (spawned != 0) {
    closeIfOpen(outFds[0]);
    closeIfOpen(errFds[0]);
    closeIfOpen(inFds[1]);
    KIVO_LOG_ERR("Failed to run %s: %s", path.c_str(), std::strerror(spawned));
    return;
  }
  pid_ = pid;
  out_ = outFds[0];
  err_ = errFds[0];
  in_ = inFds[1];
  input_ = options.input;
  // Nothing to send: closing at once gives the program its end of input.
  if (input_ != nullptr && input_->empty()) {
    closeIfOpen(in_);
  }
}

ProgramRun::~ProgramRun() {
  // pid_ is positive only until reap() has run, so a finished program's number, perhaps reused by
  // then, is never signalled. The kill comes first because reap() blocks until the program ends.
  if (pid_ > 0) {
    ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
    reap();
  }
  closeIfOpen(out_);
  closeIfOpen(err_);
  closeIfOpen(in_);
}

void ProgramRun::addDescriptors(std::vector<pollfd>& polled) const {
  for (const int fd : {out_, err_}) {
    if (fd >= 0) {
      polled.push_back(pollfd{fd, POLLIN, 0});
    }
  }
  if (in_ >= 0) {
    polled.push_back(pollfd{in_, POLLOUT, 0});
  }
}

void ProgramRun::readReady(int fd) {
  if (fd >= 0 && fd == in_) {
    // Sends only what fits now: blocking here could deadlock with a program that waits for its own
    // output to be read. If 60000 of 100000 bytes are taken, written_ becomes 60000 and the next
    // call continues there; at 100000 the socket is closed, which ends the input.
    const ssize_t sent =
        ::send(in_, input_->data() + written_, input_->size() - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      written_ += static_cast<size_t>(sent);
    }
    // A reader that went away (or any other failure) gets no more; its exit
    // status tells the caller whether it needed the rest.
    if ((sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) || written_ == input_->size()) {
      closeIfOpen(in_);
    }
    return;
  }
  if (fd < 0 || (fd != out_ && fd != err_)) {
    return;
  }
  // A reference, so that closing the stream also marks the member as closed for outputOpen() and
  // addDescriptors().
  int& stream = fd == out_ ? out_ : err_;
  const Sink& sink = fd == out_ ? output_ : errors_;
  char buffer[65536];
  const ssize_t got = ::read(fd, buffer, sizeof(buffer));
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return;
  }
  // Zero is the end of the stream; a read error other than those above is treated as the end too.
  if (got <= 0) {
    closeIfOpen(stream);
    return;
  }
  if (sink) {
    sink(buffer, static_cast<size_t>(got));
  }
}

void ProgramRun::readToEnd() {
  // Only the output streams keep the loop going: input still unsent when both have ended is
  // abandoned. A descendant that inherited a stream and holds it open prolongs the wait.
  while (outputOpen()) {
    std::vector<pollfd> polled;
    addDescriptors(polled);
    if (poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (const pollfd& ready : polled) {
      // Any event counts, not just POLLIN: a hang-up must reach readReady() too, so that it reads
      // the end and closes the stream.
      if (ready.revents != 0) {
        readReady(ready.fd);
      }
    }
  }
  closeIfOpen(out_);
  closeIfOpen(err_);
  closeIfOpen(in_);
}

int ProgramRun::wait() {
  // Reading comes before reaping, since a program blocked on a full pipe would never exit.
  readToEnd();
  reap();
  // Death by a signal gives -1. A repeated call returns the same result, as status_ and reaped_
  // are kept.
  return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ProgramRun::reap() {
  if (pid_ <= 0) {
    return;
  }
  while (waitpid(pid_, &status_, 0) < 0) {
    if (errno != EINTR) {
      // The status cannot be had, so reaped_ stays false and wait() reports -1.
      pid_ = -1;
      return;
    }
  }
  pid_ = -1;
  reaped_ = true;
}

// ---- LineSplitter -----------------------------------------------------------

void LineSplitter::add(const char* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    const void* found = std::memchr(data + at, '\n', size - at);
    const size_t end = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : size;
    for (size_t piece = at; piece < end;) {
      // pending_ is always shorter than a nonzero longest_ here, so room is at least 1 and the
      // loop advances. With longest_ 4, "abcdefg\n" gives "abcd" as cut, then "efg"; "abcd\n"
      // gives "abcd" as cut, then an empty line.
      const size_t room = longest_ == 0 ? end - piece : std::min(end - piece, longest_ - pending_.size());
      pending_.append(data + piece, room);
      piece += room;
      if (longest_ != 0 && pending_.size() == longest_) {
        onLine_(pending_, true);
        pending_.clear();
      }
    }
    if (found == nullptr) {
      break;
    }
    onLine_(pending_, false);
    pending_.clear();
    at = end + 1;
  }
}

void LineSplitter::finish() {
  // Output that ended with a line end leaves nothing pending, so no extra empty line is reported.
  if (!pending_.empty()) {
    onLine_(pending_, false);
    pending_.clear();
  }
}

int runSystemProgram(const char* program, const std::vector<std::string>& args) {
  return runProgram(resolvePath(program), args, nullptr, 0);
}

int runSystemProgramWithInput(const char* program, const std::vector<std::string>& args, const std::string& input) {
  return runProgram(resolvePath(program), args, nullptr, 0, &input);
}

int readSystemProgramOutput(const char* program, const std::vector<std::string>& args, std::string& output,
                            size_t limit) {
  // The sink appends and measures the limit against the string's size, so old content would use up
  // the limit.
  output.clear();
  return runProgram(resolvePath(program), args, &output, limit);
}

std::vector<std::string> outputWords(const std::string& output) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : output) {
    // isspace is undefined for negative values, which bytes above 0x7F can be as plain char.
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
      continue;
    }
    word.push_back(c);
  }
  if (!word.empty()) {
    words.push_back(word);
  }
  return words;
}

std::string outputFirstLine(const std::string& output) {
  // Without a line end, find gives npos and the whole text is taken. " 7.0 \r\nnext" gives "7.0";
  // output that begins with a line end gives an empty string.
  const std::string line = output.substr(0, output.find('\n'));
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t begin = 0;
  size_t end = line.size();
  while (begin < end && isSpace(line[begin])) {
    ++begin;
  }
  while (end > begin && isSpace(line[end - 1])) {
    --end;
  }
  return line.substr(begin, end - begin);
}

}  // namespace KIVO::IPS::Utils
