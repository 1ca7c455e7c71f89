#include "tools/emulator/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

namespace ulvane::emulator {

namespace {

// A server that tells its listening socket, so that accepting can end without the server being
// marked as stopped: httplib cuts streamed answers short once it is.
template <typename Base>
class Listening : public Base {
 public:
  using Base::Base;
  int ListeningSocket() const { return this->svr_sock_; }
};

// Whether the request on this worker thread was counted as in flight. A worker serves one
// connection, one request at a time, and httplib calls the pre-routing handler and the logger of a
// request on the worker that reads it.
thread_local bool countedHere = false;

// The local port of a socket, or -1.
int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

struct ChunkState {
  std::vector<std::string> chunks;
  std::vector<Millis> delays;
  Reply::Cut cut = Reply::Cut::None;
  std::size_t next = 0;
  std::shared_ptr<void> held;  // released with the state, once the answer was written
};

// Whether the connected socket `fd` is the server's (local port) end of a connection with the
// peer's port `peerPort`.
bool isConnection(int fd, int localPortWanted, int peerPort) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int accepting = 1;
  socklen_t len = sizeof(accepting);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || accepting != 0) return false;
  if (localPort(fd) != localPortWanted) return false;
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return false;
  if (peerPort < 0) return true;
  if (peer.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) == peerPort;
  if (peer.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port) == peerPort;
  return false;
}

// Shuts down the server's connections on `port`: every one, or the one with the peer's port
// `peerPort`. httplib does not hand out the sockets it accepted; they are the connected sockets
// of this process whose local port is the server's.
void shutDown(int port, int peerPort) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    if (isConnection(fd, port, peerPort)) ::shutdown(fd, SHUT_RDWR);
  }
}

// Waits `d` in short steps, ending early once the server stops: an answer in flight then goes on
// to its end at once instead of holding the stop up.
void pause(Millis d, const std::atomic<bool>& stopping) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stopping.load()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, Millis(50)));
  }
}

void writeReply(Reply reply, httplib::Response& res, const std::atomic<bool>& stopping) {
  res.status = reply.status;
  if (!reply.streamed) {
    res.set_content(reply.Body(), reply.contentType.c_str());
    return;
  }
  auto state = std::make_shared<ChunkState>();
  state->cut = reply.cut;
  if (reply.cut == Reply::Cut::Truncate) {
    // Half of the body, then the connection closes without the chunked terminator.
    std::string body = reply.Body();
    state->chunks.push_back(body.substr(0, body.size() / 2));
  } else {
    state->chunks = std::move(reply.chunks);
    state->delays = std::move(reply.delays);
  }
  state->held = std::move(reply.held);
  res.set_chunked_content_provider(reply.contentType,
                                   [state, &stopping](std::size_t, httplib::DataSink& sink) {
                                     if (state->cut == Reply::Cut::Drop) {
                                       state->held.reset();
                                       return false;
                                     }
                                     if (state->next < state->chunks.size()) {
                                       if (state->next < state->delays.size())
                                         pause(state->delays[state->next], stopping);
                                       const std::string& c = state->chunks[state->next++];
                                       if (!c.empty() && !sink.write(c.data(), c.size())) return false;
                                       return true;
                                     }
                                     // Released before the terminating chunk goes out, so the
                                     // client cannot start its next operation while this one
                                     // still counts.
                                     state->held.reset();
                                     if (state->cut == Reply::Cut::Truncate) return false;
                                     sink.done();
                                     return true;
                                   });
}

}  // namespace

std::string RequestLogLine(std::string_view method, std::string_view path, int status, std::string_view op,
                           double millis, Reply::Cut cut) {
  auto clean = [](std::string_view s, std::size_t limit) {
    std::string out;
    for (unsigned char c : s.substr(0, limit)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    if (s.size() > limit) out += "...";
    return out;
  };
  const char* fault = cut == Reply::Cut::Drop           ? ", connection dropped"
                      : cut == Reply::Cut::Truncate     ? ", body cut"
                      : cut == Reply::Cut::BeforeStatus ? ", connection closed before the status line"
                                                        : "";
  return fmt::format("{} {} -> {} ({}, {:.1f}ms{})", clean(method, 16), clean(path, 200), status,
                     op.empty() ? "-" : op, millis, fault);
}

Server::Server(Emulator& emulator, ServerOptions options)
    : emulator_(emulator), options_(std::move(options)) {}

Server::~Server() = default;

Result<void> Server::Bind() {
  std::function<int()> listeningSocket;
  if (!options_.tlsCert.empty() || !options_.tlsKey.empty()) {
    auto tls =
        std::make_unique<Listening<httplib::SSLServer>>(options_.tlsCert.c_str(), options_.tlsKey.c_str());
    if (!tls->is_valid()) {
      return Fail(fmt::format("cannot use the TLS certificate {} with the key {}", options_.tlsCert,
                              options_.tlsKey));
    }
    listeningSocket = [s = tls.get()] { return s->ListeningSocket(); };
    server_ = std::move(tls);
  } else {
    auto plain = std::make_unique<Listening<httplib::Server>>();
    listeningSocket = [s = plain.get()] { return s->ListeningSocket(); };
    server_ = std::move(plain);
  }
  auto& svr = *server_;
  const std::size_t threads = options_.threads == 0 ? 1 : options_.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_tcp_nodelay(true);
  // httplib's default is SO_REUSEPORT, which lets a second server listen on a port another
  // process already listens on, each then getting a share of the connections. SO_REUSEADDR alone
  // still allows a quick restart on a port whose old connections linger, but refuses a taken one.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Connections stay open as long as the clients keep them: every new connection costs a
  // handshake, and the default closes them after five requests.
  svr.set_keep_alive_max_count(100000);
  svr.set_keep_alive_timeout(60);
  svr.set_read_timeout(30, 0);
  svr.set_write_timeout(30, 0);
  // One byte above the emulator's own limit, so the emulator answers oversized bodies itself.
  svr.set_payload_max_length(emulator_.MaxBodyBytes() + 1);
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413) res.status = 400;
    if (res.body.empty()) res.set_content(res.status == 400 ? "bad request" : "error", "text/plain");
  });
  // A request is in flight from the moment it is routed until its answer is written in full (the
  // logger runs then, streamed answers included). Once stopping, requests that arrive on open
  // connections are refused and their connections closed.
  svr.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++inFlight_;
    countedHere = true;
    if (!stopping_) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 503;
    res.set_header("Connection", "close");
    res.set_content("the emulator is stopping", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.set_logger([this](const httplib::Request&, const httplib::Response&) {
    if (!countedHere) return;
    countedHere = false;
    std::lock_guard lock(mu_);
    --inFlight_;
    changed_.notify_all();
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    const std::string authorization = req.get_header_value("Authorization");
    Reply reply = emulator_.Handle(Request{req.method, req.path, authorization, req.body});
    const int status = reply.status;
    const std::string op = reply.op;
    const Reply::Cut cut = reply.cut;
    if (cut == Reply::Cut::BeforeStatus) {
      // Carried out; the connection closes before any byte of the answer goes out (what httplib
      // then writes goes nowhere).
      shutDown(port_, req.remote_port);
      res.status = 500;
    } else {
      writeReply(std::move(reply), res, delaysEnded_);
    }
    if (options_.log) {
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      options_.log(RequestLogLine(req.method, req.path, status, op, ms, cut));
    }
  };
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Delete(".*", handler);
  svr.Patch(".*", handler);
  svr.Options(".*", handler);

  if (options_.port == 0) {
    port_ = svr.bind_to_any_port(options_.host);
    if (port_ <= 0) return Fail(fmt::format("cannot listen on {}:0", options_.host));
  } else {
    if (!svr.bind_to_port(options_.host, options_.port)) {
      return Fail(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
    }
    port_ = options_.port;
  }
  listener_ = listeningSocket();
  return Ok();
}

std::string Server::BaseURL() const {
  const bool tls = !options_.tlsCert.empty();
  const bool v6 = options_.host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", tls ? "https" : "http", v6 ? "[" : "", options_.host, v6 ? "]" : "",
                     port_);
}

void Server::Run() {
  if (!server_ || port_ <= 0) return;
  {
    std::jthread closer([this](std::stop_token done) { closeConnectionsOnStop(done); });
    // Returns once accepting has ended and every connection's worker has finished.
    server_->listen_after_bind();
  }  // stops and joins the closer
  std::lock_guard lock(mu_);
  listener_ = -1;  // closed by the listen loop as it ended
}

void Server::Stop() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  delaysEnded_ = true;
  // Ends the accept loop; the listen loop then closes the socket itself. The server is not marked
  // as stopped, so answers being written go on to their end.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  changed_.notify_all();
}

void Server::closeConnectionsOnStop(std::stop_token done) {
  std::unique_lock lock(mu_);
  if (!changed_.wait(lock, done, [this] { return stopping_; })) return;
  changed_.wait_for(lock, done, options_.stopGrace, [this] { return inFlight_ == 0; });
  // What is left are idle connections kept alive by their clients (httplib would wait up to its
  // keep-alive limit for their next request) and requests whose grace ran out. Connections that
  // were still answering may go idle later, so this repeats until the listen loop has ended.
  while (!done.stop_requested()) {
    lock.unlock();
    shutDownConnections();
    lock.lock();
    changed_.wait_for(lock, done, std::chrono::milliseconds(20), [] { return false; });
  }
}

void Server::shutDownConnections() const {
  shutDown(port_, -1);
}

}  // namespace ulvane::emulator
