#include "platform/platform_testing.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/recorder.h"
#include "platform/standin_files.h"

namespace kivo::platform {
namespace {

// Every field after the mutex is read and written only with it held. pendingFailures holds
// positive counts only; an entry is erased when its count runs out.
struct RecorderState {
  std::mutex mutex;
  bool recording = false;
  size_t limit = testing::kDefaultRecordLimit;
  size_t dropped = 0;
  std::deque<testing::Call> calls;
  std::map<std::string, int> pendingFailures;
};

// Drops the oldest calls beyond the limit; the caller holds the mutex.
void trim(RecorderState& s) {
  while (s.calls.size() > s.limit) {
    s.calls.pop_front();
    ++s.dropped;
  }
}

// The local static is initialised once, even when several threads make the first call together.
RecorderState& state() {
  // Never destroyed: stand-ins may be called from static destructors.
  static RecorderState* instance = new RecorderState;
  return *instance;
}

void appendToLogFile(const testing::Call& call) {
  const char* logPath = std::getenv("KIVOZEB_PLATFORM_LOG");
  if (logPath == nullptr || *logPath == '\0') {
    return;
  }
  // Tabs and line ends inside an argument would break the one-call-per-line
  // log format, so they are written as escapes.
  std::string line = detail::escapeField(call.function);
  for (const std::string& arg : call.args) {
    line += '\t';
    line += detail::escapeField(arg);
  }
  line += '\n';
  // "ae": append, close-on-exec, so programs we start do not inherit it.
  FILE* file = std::fopen(logPath, "ae");
  if (file == nullptr) {
    return;
  }
  // One write call per line keeps lines from several processes whole.
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

}  // namespace

namespace detail {

void record(const char* function, std::vector<std::string> args) {
  testing::Call call{function != nullptr ? function : "", std::move(args)};
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  // Written before the recording test, since the log does not depend on it, and under the mutex,
  // so threads log in the same order as they are kept.
  appendToLogFile(call);
  if (!s.recording) {
    return;
  }
  s.calls.push_back(std::move(call));
  // Trimming after the append keeps the newest call: with a limit of 2, a third call pushes out
  // the first. A limit of 0 keeps nothing but still counts each call as dropped.
  trim(s);
}

bool shouldFail(const char* function) {
  if (function == nullptr) {
    return false;
  }
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  auto it = s.pendingFailures.find(function);
  if (it == s.pendingFailures.end()) {
    return false;
  }
  // With a count of 2 the first call leaves 1, the second reaches 0 and erases the entry, and the
  // third succeeds.
  if (--it->second <= 0) {
    s.pendingFailures.erase(it);
  }
  return true;
}

}  // namespace detail

namespace testing {

std::vector<Call> recordedCalls() {
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  // Returns a copy made under the mutex, so the caller can go through it while other threads keep
  // recording.
  return std::vector<Call>(s.calls.begin(), s.calls.end());
}

std::vector<Call> recordedCalls(const std::string& function) {
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  std::vector<Call> matching;
  for (const Call& call : s.calls) {
    if (call.function == function) {
      matching.push_back(call);
    }
  }
  return matching;
}

// The limit and the pending failures survive, so a test that needs those back at their defaults
// has to reset them separately.
void clearRecordedCalls() {
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.calls.clear();
  s.dropped = 0;
  s.recording = true;
}

// Also discards what was kept and the dropped count, so read both before stopping.
void stopRecording() {
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.calls.clear();
  s.dropped = 0;
  s.recording = false;
}

bool isRecording() {
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.recording;
}

size_t recordLimit() {
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.limit;
}

void setRecordLimit(size_t limit) {
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.limit = limit;
  trim(s);
}

size_t droppedCalls() {
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.dropped;
}

void failCall(const std::string& function, int times) {
  // A stored count of 0 or less would still fail one call, because shouldFail acts on any entry it
  // finds.
  if (times <= 0) {
    return;
  }
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  // Orders add up: 1 and then 2 for the same function fail its next three calls.
  s.pendingFailures[function] += times;
}

void resetFailures() {
  RecorderState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.pendingFailures.clear();
}

}  // namespace testing
}  // namespace kivo::platform
