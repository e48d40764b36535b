#ifndef KIVOZEB_UTILS_PROGRAM_UTILS_H
#define KIVOZEB_UTILS_PROGRAM_UTILS_H

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace KIVO::IPS::Utils {

/// Runs the system program at the fixed path `program` (resolved with
/// resolvePath()) with `args`, no shell, and waits for it. What it prints,
/// on its standard output and its standard error alike, goes to the package
/// log at debug level, one log line per printed line after the program's
/// name, and never to the terminal of the process that runs the library;
/// its standard input is empty. Returns its exit status; below 0 when it
/// did not start or did not exit normally.
int runSystemProgram(const char* program, const std::vector<std::string>& args);

/// Runs the system program at the fixed path `program` (resolved with
/// resolvePath()) with `args`, no shell, and collects its standard output
/// into `output` (replaced): the first `limit` bytes are kept, the rest is
/// read and dropped so that the program never waits on a full pipe. What it
/// prints on its standard error goes to the package log as with
/// runSystemProgram(); its standard input is empty. Returns its exit
/// status; below 0 when it did not start (`output` empty) or did not exit
/// normally.
int readSystemProgramOutput(const char* program, const std::vector<std::string>& args, std::string& output,
                            size_t limit = 65536);

/// runSystemProgram() with `input` as the program's standard input, written
/// to it while it runs (no file holds it). A program that exits or closes
/// its input before reading all of it gets no more; its exit status says
/// whether that was a failure.
int runSystemProgramWithInput(const char* program, const std::vector<std::string>& args, const std::string& input);

/// How a ProgramRun starts its program.
struct ProgramOptions {
  /// The program, and whatever it starts, runs in a process group of its
  /// own, which is killed whole when the run is given up before its end.
  bool ownProcessGroup = false;
  /// Its standard error goes into the pipe of its standard output, so that
  /// both are read in the order printed.
  bool errorsWithOutput = false;
  /// Not null: the program's standard input, written to it through a socket
  /// while its output is read (so neither side waits on a full buffer); a
  /// program that stops reading early gets no more of it. Null: empty input.
  /// The text must outlive the run.
  const std::string* input = nullptr;
};

/// A program started with an argument vector (no shell), its standard
/// input empty or the options' input, its standard output and standard error read through pipes
/// as it prints them, and SIGPIPE at its default (a program whose reader
/// left ends as by default). The caller polls its descriptors, alone or
/// beside others, and hands each ready one to readReady(); what is read
/// goes to the sinks. A run given up before wait() (destroyed) kills the
/// program (its process group with ownProcessGroup) and reaps it.
class ProgramRun {
 public:
  /// Takes what one stream printed, as it is read.
  using Sink = std::function<void(const char* data, size_t size)>;

  /// Starts `path` (used as given) with `args`. With errorsWithOutput,
  /// `errors` is never called. A program that cannot be started is logged;
  /// started() is then false.
  ProgramRun(const std::string& path, const std::vector<std::string>& args, const ProgramOptions& options,
             Sink output, Sink errors);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool started() const { return pid_ > 0 || reaped_; }
  /// True while one of its streams has not ended.
  bool outputOpen() const { return out_ >= 0 || err_ >= 0; }
  /// Adds its open descriptors to `polled`: its output streams, to wait for
  /// what they print, and its input while some is left to write.
  void addDescriptors(std::vector<pollfd>& polled) const;
  /// Reads once from `fd` when it is one of the run's output streams,
  /// handing what came to its sink, and closes a stream at its end; writes
  /// the next piece of the input when `fd` is the input.
  void readReady(int fd);
  /// Reads both streams to their ends.
  void readToEnd();
  /// Reads to the end, then waits for the program: its exit status; below
  /// 0 when it did not start or did not exit normally.
  int wait();

 private:
  void reap();

  pid_t pid_ = -1;
  bool ownGroup_ = false;
  bool reaped_ = false;
  int status_ = -1;
  int out_ = -1;
  int err_ = -1;
  int in_ = -1;
  const std::string* input_ = nullptr;
  size_t written_ = 0;
  Sink output_;
  Sink errors_;
};

/// Splits what a program prints into lines: each line ("\n" ends one,
/// and a last one without it at finish()) is handed over without its end.
/// A line that reaches `longest` bytes (0: no bound) is handed over in
/// pieces of `longest` bytes, each with `cut` set, then its rest (perhaps
/// empty) as the line.
class LineSplitter {
 public:
  using OnLine = std::function<void(const std::string& line, bool cut)>;
  LineSplitter(size_t longest, OnLine onLine) : longest_(longest), onLine_(std::move(onLine)) {}
  void add(const char* data, size_t size);
  /// Hands over a last line not ended by "\n".
  void finish();

 private:
  size_t longest_;
  OnLine onLine_;
  std::string pending_;
};

/// The words of a program's output: the pieces between runs of white space
/// (blanks, tabs, line ends), none empty.
std::vector<std::string> outputWords(const std::string& output);
/// The first line of a program's output without the white space around it.
std::string outputFirstLine(const std::string& output);

}  // namespace KIVO::IPS::Utils

#endif
