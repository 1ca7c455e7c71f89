#pragma once
// A keep-alive HTTP/1.1 server on 127.0.0.1 that decides for every request it receives (numbered
// from 0 across connections) whether to answer it or to close the connection before any byte of
// the answer: the fault that makes libcurl send a request again by itself on a fresh connection.
// One connection at a time, which is all a client calling from one thread needs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ulvane::sdk::http::testing {

class ScriptedServer {
 public:
  // Returns the status and body to answer with, or none to close the connection unanswered.
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Script = std::function<std::optional<Answer>(int index, const std::string& request)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests received, answered or not.
  int Received() const { return received_; }
  // Connections accepted.
  int Connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string pending;
      for (;;) {
        std::optional<std::string> request = readRequest(c, pending);
        if (!request) break;
        std::optional<Answer> answer = script_(received_++, *request);
        if (!answer) break;
        std::string raw =
            "HTTP/1.1 " + std::to_string(answer->status) + " X\r\nContent-Type: application/json\r\n" +
            "Content-Length: " + std::to_string(answer->body.size()) + "\r\n\r\n" + answer->body;
        ::send(c, raw.data(), raw.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  // One request's head and Content-Length body; none when the peer closed or the server stops.
  std::optional<std::string> readRequest(int c, std::string& in) const {
    char buf[4096];
    for (;;) {
      size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t want = 0;
        if (size_t cl = in.find("Content-Length: "); cl != std::string::npos && cl < head) {
          want = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        }
        if (in.size() >= head + 4 + want) {
          std::string request = in.substr(0, head + 4 + want);
          in.erase(0, head + 4 + want);
          return request;
        }
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10) == 0) {
        if (stop_) return std::nullopt;
        continue;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in.append(buf, static_cast<size_t>(n));
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace ulvane::sdk::http::testing
