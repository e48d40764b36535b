// The engine job of the test scenes that run no inspection engine: it plays
// the engine's command socket as far as a start or restart asks it. The
// version handshake is accepted and "ruleset-stats" answers the rules that
// the generated configuration lists, as an engine that loaded them all
// would; every other command is unknown to it, so that a rule reload falls
// back to a restart as with no socket. Ends with its job (SIGTERM); a job
// reload (SIGHUP) leaves it running.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "sensor/suricata_conf.h"
#include "utils/file_utils.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;

std::string answerTo(const std::string& command) {
  if (command.find("\"ruleset-stats\"") == std::string::npos) {
    return R"({"message":"Unknown command","return":"NOK"})";
  }
  std::string conf;
  std::string why;
  long long rules = 0;
  if (!Utils::FileUtils::ReadContent(Utils::resolvePath(Paths::kSuricataConf), conf) ||
      !SuricataConf::countListedRules(conf, rules, why)) {
    rules = 0;
  }
  return R"({"message":[{"id":0,"rules_loaded":)" + std::to_string(rules) + R"(,"rules_failed":0}],"return":"OK"})";
}

void serve(int client) {
  std::string pending;
  bool versionSeen = false;
  for (char buffer[4096];;) {
    const ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    // The handshake comes without a line end, each command with one.
    if (!versionSeen) {
      versionSeen = true;
      pending.clear();
      const std::string ok = "{\"return\":\"OK\"}\n";
      if (send(client, ok.data(), ok.size(), MSG_NOSIGNAL) < 0) {
        return;
      }
      continue;
    }
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string answer = answerTo(pending.substr(0, end)) + "\n";
      pending.erase(0, end + 1);
      if (send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
        return;
      }
    }
  }
}

}  // namespace

int main() {
  // A job reload (SIGHUP) leaves an engine running.
  signal(SIGHUP, SIG_IGN);
  const std::string path = Utils::resolvePath(Paths::kEngineCommandSocket);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener < 0 || path.size() >= sizeof address.sun_path) {
    return 1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0) {
    return 1;
  }
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client >= 0) {
      serve(client);
      close(client);
    }
  }
}
