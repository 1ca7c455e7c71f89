/*
 * Runs an httplib server on a background thread and answers from a route table that tests can
 * change meanwhile. The constructor returns only once the accept loop is up, and the destructor
 * stops it and joins the thread. Each request passes through dispatch, which records it and looks
 * up the handler under the one mutex that guards both tables.
 */
#include "support/test_server.hpp"

#include <stdexcept>

namespace ulvane::testing {

TestServer::TestServer() {
  server_.set_tcp_nodelay(true);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_.Post(".*", h);
  server_.Get(".*", h);
  server_.Put(".*", h);
  server_.Delete(".*", h);
  // The system picks a free port, so servers in parallel test runs do not collide.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_.is_running()) std::this_thread::yield();
}

TestServer::~TestServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::On(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(handler);
}

void TestServer::Reply(const std::string& path, int status, std::string body, std::string contentType) {
  On(path, [status, body = std::move(body), contentType = std::move(contentType)](const httplib::Request&,
                                                                                  httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType);
  });
}

std::string TestServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t TestServer::RequestCount(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // The comparison adds 1 or 0; only the exact path counts.
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

void TestServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void TestServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  // The handler is copied out and called after the lock is released, so it may itself call On or
  // Requests without deadlock.
  Handler h;
  {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so requests answered with 404 are counted too.
    requests_.push_back({req.method, req.path, req.body, req.headers});
    auto it = routes_.find(req.path);
    if (it != routes_.end()) h = it->second;
  }
  if (h) {
    h(req, res);
  } else {
    res.status = 404;
    res.set_content("no route for " + req.path, "text/plain");
  }
}

}  // namespace ulvane::testing
