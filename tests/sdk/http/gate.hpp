#pragma once
// A handler that must stay busy until the test is done with it: it waits for Open() (or a
// safety limit), so a test can bound how long a call took without the server holding it up.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ulvane::sdk::http::testing {

class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using GatePtr = std::shared_ptr<Gate>;

// Opens the gate when the scope ends; declare it after the server so handlers are released first.
struct OpenOnExit {
  GatePtr gate;
  ~OpenOnExit() { gate->Open(); }
};

}  // namespace ulvane::sdk::http::testing
