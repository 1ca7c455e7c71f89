#pragma once
// A real HTTP server on 127.0.0.1 inside the test process. Routes can be changed while it runs;
// every request is recorded.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace ulvane::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers POST (or any method) to `path` with `handler`; replaces an earlier route.
  void On(const std::string& path, Handler handler);
  // Shorthand: a fixed status and body.
  void Reply(const std::string& path, int status, std::string body,
             std::string contentType = "application/json");

  // "http://127.0.0.1:PORT"
  std::string BaseURL() const;
  int Port() const { return port_; }

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount(const std::string& path) const;
  void ClearRequests();

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace ulvane::testing
