#ifndef KIVOZEB_TESTS_UPDATER_HTTP_SERVER_H
#define KIVOZEB_TESTS_UPDATER_HTTP_SERVER_H

// A small HTTP/1.0 file server on 127.0.0.1 for the ruleset download tests
// and the update benchmark: it serves the bodies it was given by path,
// answers 404 for any other path, and records the paths asked for. One
// connection at a time, one request per connection. Header-only, without
// test framework dependencies, so the benchmark can use it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kivozeb::test {

class HttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
  };

  /// Listens on a free port of 127.0.0.1 and serves in a thread of its own.
  HttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
      throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serveLoop(); });
  }

  ~HttpServer() { stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// "http://127.0.0.1:<port>".
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// Serves `body` with `status` at `path` (e.g. "/open/x.tar.gz").
  void serve(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> guard(mutex_);
    responses_[path] = Response{status, body};
  }
  void remove(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    responses_.erase(path);
  }

  /// The request paths seen so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }

  /// Stops listening: later connections are refused, as by a server that
  /// is down.
  void stop() {
    if (stopping_.exchange(true)) {
      return;
    }
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(listener_);
  }

 private:
  static const char* reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 404:
        return "Not Found";
      case 500:
        return "Internal Server Error";
      default:
        return "Status";
    }
  }

  void serveLoop() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (stopping_) {
          return;
        }
        continue;
      }
      answer(connection);
      ::close(connection);
    }
  }

  void answer(int connection) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
      if (got <= 0) {
        return;
      }
      request.append(buffer, static_cast<size_t>(got));
    }
    // "GET /path HTTP/1.1"
    const size_t start = request.find(' ');
    const size_t end = start == std::string::npos ? std::string::npos : request.find(' ', start + 1);
    if (end == std::string::npos) {
      return;
    }
    const std::string path = request.substr(start + 1, end - start - 1);
    Response response{404, "not found\n"};
    {
      std::lock_guard<std::mutex> guard(mutex_);
      requests_.push_back(path);
      const auto found = responses_.find(path);
      if (found != responses_.end()) {
        response = found->second;
      }
    }
    const std::string head = "HTTP/1.0 " + std::to_string(response.status) + " " + reason(response.status) +
                             "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    sendAll(connection, head + response.body);
  }

  static void sendAll(int connection, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<size_t>(n);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Response> responses_;
  std::vector<std::string> requests_;
};

}  // namespace kivozeb::test

#endif
