#pragma once
// The emulator served over HTTP on 127.0.0.1 from a thread of the test, for tests that drive it
// through the real clients (real libcurl, real connections reused).
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/codec/json.hpp"
#include "tools/emulator/server.hpp"

namespace ulvane::emulator::testing {

class Platform {
 public:
  explicit Platform(Options options, std::function<WallClock::time_point()> clock = WallClock::now)
      : emulator_(std::move(options), std::move(clock)) {
    server_ = std::make_unique<Server>(emulator_, ServerOptions{});
    auto bound = server_->Bind();
    EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().Message());
    thread_ = std::jthread([this] { server_->Run(); });
  }
  ~Platform() {
    server_->Stop();
    thread_.join();
  }
  std::string URL() const { return server_->BaseURL(); }
  Emulator& Emu() { return emulator_; }

  // "app NAME" and "instance NAME@CLOUDLET" of everything stored.
  std::vector<std::string> Held() {
    auto doc = sdk::DecodeJSON<StoreDocument>(emulator_.StateJSON(), sdk::ApiVersion::V2);
    EXPECT_TRUE(doc.has_value());
    std::vector<std::string> out;
    if (!doc) return out;
    for (const auto& a : doc->Apps) out.push_back("app " + a.App.Key.Name);
    for (const auto& i : doc->Instances)
      out.push_back("instance " + i.AppInst.Key.Name + "@" + i.AppInst.Key.CloudletKey.Name);
    return out;
  }

 private:
  Emulator emulator_;
  std::unique_ptr<Server> server_;
  std::jthread thread_;
};

}  // namespace ulvane::emulator::testing
