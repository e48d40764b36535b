#include "sensor/engine_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <thread>

#include <json/json.h>

#include "utils/file_utils.h"
#include "utils/json_utils.h"
#include "utils/paths.h"

namespace KIVO::IPS::EngineCommand {

namespace {

using Clock = std::chrono::steady_clock;

// An answer longer than this is not one of the answers asked for (the
// failed-rules listing holds at most a few hundred rules).
constexpr size_t kMaxAnswer = 4 * 1024 * 1024;

constexpr std::chrono::milliseconds kDeadlineBase{30 * 1000};
constexpr std::chrono::milliseconds kDeadlinePerRule{5};
constexpr std::chrono::milliseconds kDeadlineCeiling{180 * 1000};
// Between two tries of a command socket that does not accept yet.
constexpr std::chrono::milliseconds kConnectRetry{200};

std::atomic<long long> deadlineForTests{0};

// One connection to the command socket, after the version handshake.
class Connection {
 public:
  Connection(const std::string& path, Clock::time_point deadline) : deadline_(deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      why = "socket path too long: " + path;
      return;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    socket_ = Utils::FileDescriptor(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) {
      why = std::string("socket: ") + strerror(errno);
      return;
    }
    // A local connect waits only while the listener's backlog is full:
    // bounded by what is left of the deadline.
    const timeval wait = remainingTimeval();
    setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      why = "connect " + path + ": " + strerror(errno);
      return;
    }
    // Every later wait is a poll() on what is left of the deadline.
    fcntl(socket_.get(), F_SETFL, fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
    // The handshake is one message without a line end; the engine answers
    // every message of this version with one line.
    Json::Value answer;
    if (send(R"({"version": "0.2"})") && receive(answer) && answer["return"].asString() != "OK") {
      why = "handshake refused";
    }
  }

  bool ok() const { return why.empty(); }

  // Runs `command`; its answer's "message" when it returned "OK".
  bool run(const std::string& command, Json::Value& message) {
    Json::Value answer;
    if (!ok() || !send(R"({"command": ")" + command + "\"}\n") || !receive(answer)) {
      return false;
    }
    if (answer["return"].asString() != "OK") {
      why = command + " answered " + Utils::toString(answer);
      return false;
    }
    message = answer["message"];
    return true;
  }

  // The time of the detection engine in use, "" (with `why`) when unknown.
  std::string reloadTime() {
    Json::Value message;
    if (!run("ruleset-reload-time", message)) {
      return "";
    }
    const Json::Value& time = message.isArray() && !message.empty() ? message[0]["last_reload"] : Json::Value();
    if (!time.isString() || time.asString().empty()) {
      why = "no reload time in " + Utils::toString(message);
      return "";
    }
    return time.asString();
  }

  // The statistics of the detection engine in use (its first tenant's),
  // and the files of its refused rules when it refused any.
  bool ruleStats(RuleStats& stats) {
    Json::Value message;
    if (!run("ruleset-stats", message)) {
      return false;
    }
    const Json::Value& tenant = message.isArray() && !message.empty() ? message[0] : Json::Value();
    if (!tenant.isObject() || !tenant["rules_loaded"].isIntegral() || !tenant["rules_failed"].isIntegral()) {
      why = "no rule statistics in " + Utils::toString(message);
      return false;
    }
    stats.loaded = tenant["rules_loaded"].asLargestInt();
    stats.failed = tenant["rules_failed"].asLargestInt();
    stats.failedFiles.clear();
    if (stats.failed > 0 && run("ruleset-failed-rules", message) && message.isArray()) {
      for (const Json::Value& rule : message) {
        const std::string file = rule["filename"].asString();
        if (!file.empty() &&
            std::find(stats.failedFiles.begin(), stats.failedFiles.end(), file) == stats.failedFiles.end()) {
          stats.failedFiles.push_back(file);
        }
      }
    }
    // The listing only names the files: its failure is no failure of the
    // statistics.
    why.clear();
    return true;
  }

  std::string why;

 private:
  // MSG_NOSIGNAL: an engine that closed the socket must not end the caller
  // with SIGPIPE.
  bool send(const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(socket_.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(POLLOUT)) {
          return false;
        }
        continue;
      }
      if (n <= 0) {
        why = std::string("send: ") + strerror(errno);
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads up to the next line end and parses the line.
  bool receive(Json::Value& answer) {
    std::string line;
    for (;;) {
      const size_t end = pending.find('\n');
      if (end != std::string::npos) {
        line = pending.substr(0, end);
        pending.erase(0, end + 1);
        break;
      }
      char buffer[4096];
      const ssize_t n = recv(socket_.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(POLLIN)) {
          return false;
        }
        continue;
      }
      if (n <= 0) {
        why = n == 0 ? "connection closed" : std::string("recv: ") + strerror(errno);
        return false;
      }
      pending.append(buffer, static_cast<size_t>(n));
      if (pending.size() > kMaxAnswer) {
        why = "answer too long";
        return false;
      }
    }
    std::istringstream in(line);
    std::string errors;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &answer, &errors) || !answer.isObject()) {
      why = "answer not JSON: " + line;
      return false;
    }
    return true;
  }

  // Waits until the socket is ready for `events` or the deadline passes
  // (false, with `why`).
  bool waitFor(short events) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        why = "no answer within the deadline";
        return false;
      }
      pollfd waiting{socket_.get(), events, 0};
      const int ready = poll(&waiting, 1, static_cast<int>(std::min<long long>(left, 60 * 1000)));
      if (ready > 0) {
        return true;
      }
      if (ready < 0 && errno != EINTR) {
        why = std::string("poll: ") + strerror(errno);
        return false;
      }
    }
  }

  timeval remainingTimeval() const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
    const long long micros = std::max<long long>(left, 1);
    return timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  }

  Clock::time_point deadline_;
  Utils::FileDescriptor socket_;
  std::string pending;
};

}  // namespace

std::chrono::milliseconds exchangeDeadline(long long ruleCount) {
  const long long forced = deadlineForTests;
  if (forced > 0) {
    return std::chrono::milliseconds(forced);
  }
  const long long rules = std::max<long long>(ruleCount, 0);
  if (rules >= (kDeadlineCeiling - kDeadlineBase) / kDeadlinePerRule) {
    return kDeadlineCeiling;
  }
  return kDeadlineBase + kDeadlinePerRule * rules;
}

void setDeadlineForTests(std::chrono::milliseconds deadline) { deadlineForTests = deadline.count(); }

bool reloadRules(std::string& why, RuleStats& stats, std::chrono::milliseconds deadline) {
  try {
    Connection engine(Utils::resolvePath(Paths::kEngineCommandSocket), Clock::now() + deadline);
    const std::string before = engine.ok() ? engine.reloadTime() : "";
    Json::Value done;
    const bool reloaded = !before.empty() && engine.run("reload-rules", done);
    const std::string after = reloaded ? engine.reloadTime() : "";
    if (!engine.ok()) {
      why = engine.why;
      return false;
    }
    if (after == before) {
      why = "the engine kept its previous rules (reload time " + before + ")";
      return false;
    }
    if (!engine.ruleStats(stats)) {
      why = engine.why;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

bool waitRuleStats(std::string& why, RuleStats& stats, std::chrono::milliseconds deadline,
                   const std::function<bool()>& running) {
  try {
    const Clock::time_point end = Clock::now() + deadline;
    const std::string path = Utils::resolvePath(Paths::kEngineCommandSocket);
    for (;;) {
      Connection engine(path, end);
      if (engine.ok() && engine.ruleStats(stats)) {
        return true;
      }
      why = engine.why;
      if (running && !running()) {
        why = "the engine is not running (" + why + ")";
        return false;
      }
      if (Clock::now() + kConnectRetry >= end) {
        why = "the engine did not answer within the deadline (" + why + ")";
        return false;
      }
      std::this_thread::sleep_for(kConnectRetry);
    }
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

}  // namespace KIVO::IPS::EngineCommand
