#include "sensor/engine_command.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include <json/json.h>

#include "utils/file_utils.h"
#include "utils/json_utils.h"
#include "utils/paths.h"

namespace KIVO::IPS::EngineCommand {

namespace {

// An answer longer than this is not one of the answers asked for.
constexpr size_t kMaxAnswer = 64 * 1024;

// One connection to the command socket, after the version handshake.
class Connection {
 public:
  Connection(const std::string& path, int timeoutSeconds) {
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
    timeval wait{timeoutSeconds, 0};
    setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      why = "connect " + path + ": " + strerror(errno);
      return;
    }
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

  Utils::FileDescriptor socket_;
  std::string pending;
};

}  // namespace

bool reloadRules(std::string& why, int timeoutSeconds) {
  try {
    Connection engine(Utils::resolvePath(Paths::kEngineCommandSocket), timeoutSeconds);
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
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

}  // namespace KIVO::IPS::EngineCommand
