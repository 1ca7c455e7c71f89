/*
 * Serves the emulator over HTTP or HTTPS with httplib, turning its replies into ordinary, paced or
 * deliberately broken answers. Bind sets up the listener and a single handler, Run blocks while
 * serving, and Stop ends it from another thread; they are called in that order. For each request
 * the handler gets a Reply from Emulator::Handle, passes it to writeReply and logs one line. A
 * shared stop flag links the threads: Stop sets it, Run's watcher shuts the listener down, and
 * waits between chunks are abandoned.
 */
#include "tools/emulator/server.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

namespace ulvane::emulator {

namespace {

// Progress of one streamed answer, kept between the calls httplib makes for successive chunks;
// `next` is the first chunk not yet sent.
struct ChunkState {
  std::vector<std::string> chunks;
  std::vector<Millis> delays;
  Reply::Cut cut = Reply::Cut::None;
  std::size_t next = 0;
};

// Waits `d` in short steps, so a stopping server is not held up by a long operation's answer.
// Returns false when the server stops first.
bool pause(Millis d, const std::atomic<bool>& stopping) {
  // The deadline is fixed once, so late wake-ups do not add up: a 120 ms wait sleeps about 50, 50
  // and 20 ms.
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stopping.load()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, Millis(50)));
  }
  return false;
}

void writeReply(Reply reply, httplib::Response& res, const std::atomic<bool>& stopping) {
  res.status = reply.status;
  // Unstreamed replies go out whole, without looking at `cut` or `delays`.
  if (!reply.streamed) {
    res.set_content(reply.Body(), reply.contentType.c_str());
    return;
  }
  // The provider runs after this function has returned, so it shares ownership of the state.
  auto state = std::make_shared<ChunkState>();
  state->cut = reply.cut;
  if (reply.cut == Reply::Cut::Truncate) {
    // Half of the body, then the connection closes without the chunked terminator.
    std::string body = reply.Body();
    // A 101-byte body is cut to its first 50 bytes, sent as one chunk without delays.
    state->chunks.push_back(body.substr(0, body.size() / 2));
  } else {
    state->chunks = std::move(reply.chunks);
    state->delays = std::move(reply.delays);
  }
  res.set_chunked_content_provider(
      reply.contentType, [state, &stopping](std::size_t, httplib::DataSink& sink) {
        // Returning false makes httplib close the connection; by then the status line and headers
        // are out.
        if (state->cut == Reply::Cut::Drop) return false;
        if (state->next < state->chunks.size()) {
          if (state->next < state->delays.size() && !pause(state->delays[state->next], stopping))
            return false;
          const std::string& c = state->chunks[state->next++];
          // A zero-length chunk would mean the end of the body in chunked encoding, so empty ones
          // are skipped.
          if (!c.empty() && !sink.write(c.data(), c.size())) return false;
          return true;
        }
        if (state->cut == Reply::Cut::Truncate) return false;
        sink.done();
        return true;
      });
}

}  // namespace

std::string RequestLogLine(std::string_view method, std::string_view path, int status, std::string_view op,
                           double millis, Reply::Cut cut) {
  // Replaces bytes outside printable ASCII with '?', so a line break in a path cannot split the
  // log line. A 250-byte path is logged as 200 bytes plus "...".
  auto clean = [](std::string_view s, std::size_t limit) {
    std::string out;
    for (unsigned char c : s.substr(0, limit)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    if (s.size() > limit) out += "...";
    return out;
  };
  const char* fault = cut == Reply::Cut::Drop       ? ", connection dropped"
                      : cut == Reply::Cut::Truncate ? ", body cut"
                                                    : "";
  return fmt::format("{} {} -> {} ({}, {:.1f}ms{})", clean(method, 16), clean(path, 200), status,
                     op.empty() ? "-" : op, millis, fault);
}

Server::Server(Emulator& emulator, ServerOptions options)
    : emulator_(emulator), options_(std::move(options)) {}

Server::~Server() = default;

Result<void> Server::Bind() {
  // Either option alone selects TLS too, rather than quietly serving plain HTTP.
  if (!options_.tlsCert.empty() || !options_.tlsKey.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options_.tlsCert.c_str(), options_.tlsKey.c_str());
    if (!tls->is_valid()) {
      return Fail(fmt::format("cannot use the TLS certificate {} with the key {}", options_.tlsCert,
                              options_.tlsKey));
    }
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  auto& svr = *server_;
  const std::size_t threads = options_.threads == 0 ? 1 : options_.threads;
  // httplib keeps a worker on a connection until it closes, so this also bounds the connections
  // served at once, idle ones included.
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_tcp_nodelay(true);
  // Connections stay open as long as the clients keep them: every new connection costs a
  // handshake, and the default closes them after five requests.
  svr.set_keep_alive_max_count(100000);
  svr.set_keep_alive_timeout(60);
  svr.set_read_timeout(30, 0);
  svr.set_write_timeout(30, 0);
  // One byte above the emulator's own limit, so the emulator answers oversized bodies itself.
  svr.set_payload_max_length(emulator_.MaxBodyBytes() + 1);
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Bodies refused by httplib itself get the same status as those the emulator refuses.
    if (res.status == 413) res.status = 400;
    if (res.body.empty()) res.set_content(res.status == 400 ? "bad request" : "error", "text/plain");
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    const std::string authorization = req.get_header_value("Authorization");
    Reply reply = emulator_.Handle(Request{req.method, req.path, authorization, req.body});
    // Copied first, because the reply is moved away before the log line is built.
    const int status = reply.status;
    const std::string op = reply.op;
    const Reply::Cut cut = reply.cut;
    writeReply(std::move(reply), res, stopRequested_);
    if (options_.log) {
      // Covers handling, injected latency included, but not the sending of chunks, which happens
      // later.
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
    // The system picks a free port, which BaseURL then reports.
    port_ = svr.bind_to_any_port(options_.host);
    if (port_ <= 0) return Fail(fmt::format("cannot listen on {}:0", options_.host));
  } else {
    if (!svr.bind_to_port(options_.host, options_.port)) {
      return Fail(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
    }
    port_ = options_.port;
  }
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
  std::atomic<bool> done{false};
  // httplib's stop() has no effect before listening has begun, so a stop requested early is
  // repeated until the listener has seen it.
  std::jthread watcher([&] {
    while (!done.load()) {
      if (stopRequested_.load()) server_->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  if (!stopRequested_.load()) server_->listen_after_bind();
  // Must be set before the watcher's destructor joins it, or Run would never return.
  done = true;
}

void Server::Stop() {
  // Only raises the flag; the watcher acts on it within about 10 ms.
  stopRequested_ = true;
}

}  // namespace ulvane::emulator
