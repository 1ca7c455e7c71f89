#pragma once
// The emulator's HTTP(S) front: a cpp-httplib server that hands every request to
// Emulator::Handle and writes the reply, streamed replies chunk by chunk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "tools/emulator/emulator.hpp"

namespace httplib {
class Server;
}

namespace ulvane::emulator {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;         // 0 picks a free port
  std::string tlsCert;  // both set: HTTPS
  std::string tlsKey;
  // Worker threads. A worker serves one connection for as long as it is kept alive, so the pool
  // must cover every client connection that may be open at once (five parallel creations, the
  // login, and a few more).
  std::size_t threads = 32;
  // Receives one line per request (no trailing newline); none: no request log.
  std::function<void(const std::string&)> log;
  // Once a stop is asked for, how long the requests in flight may take to finish before their
  // connections are closed under them.
  std::chrono::milliseconds stopGrace{10000};
};

class Server {
 public:
  Server(Emulator& emulator, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. Errors: the certificate or key cannot be used, the address
  // cannot be bound.
  Result<void> Bind();
  // "http://HOST:PORT" or "https://HOST:PORT"; valid after Bind.
  std::string BaseURL() const;
  int Port() const { return port_; }
  // Serves until Stop; returns at once when Bind did not succeed. After a stop it returns once
  // the requests in flight have finished (or their grace ran out) and every connection is closed,
  // also the idle ones that clients keep alive.
  void Run();
  // Stops accepting connections; requests that arrive on open connections from now on are
  // answered 503 with the connection closed. Returns at once; safe to call from any thread, also
  // before Run.
  void Stop();

 private:
  // Run's helper: waits for a stop, gives the requests in flight their grace, then closes every
  // connection left until `done`.
  void closeConnectionsOnStop(std::stop_token done);
  // Shuts down the sockets this server accepted, so their workers end.
  void shutDownConnections() const;

  Emulator& emulator_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  int listener_ = -1;

  std::mutex mu_;  // guards the two below
  std::condition_variable_any changed_;
  bool stopping_ = false;
  std::atomic<bool> delaysEnded_{false};  // set with stopping_: streamed answers skip their pauses
  int inFlight_ = 0;                      // requests read and not yet answered in full
};

// The request-log line: method, path (control and non-ASCII bytes shown as '?'), status, the
// operation, the time taken and an injected cut. Never a header or a body.
std::string RequestLogLine(std::string_view method, std::string_view path, int status, std::string_view op,
                           double millis, Reply::Cut cut = Reply::Cut::None);

}  // namespace ulvane::emulator
