/*
 * Gives each end-to-end test a temporary folder, one emulator child and a way to run ulvane
 * against it. SetUp has to run first, because the users file, the emulator's log and the other
 * test files all go into its folder. StartEmulator keeps the child, and Ulvane hands that child's
 * URL on through the environment. The free functions turn process results and store documents into
 * values a test can print or compare.
 */
#include "e2e/e2e_fixture.hpp"

#include <openssl/rand.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

namespace ulvane::e2e {

void E2ETest::SetUp() {
  // mkdtemp replaces the six X in this buffer itself, so dir_ is taken from it only after the
  // call.
  std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "ulvane-e2e-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
}

void E2ETest::TearDown() {
  if (emulator_) {
    // The log lies in dir_, so it has to be printed before the folder is removed.
    if (HasFailure()) std::cerr << "emulator log:\n" << emulator_->Log();
    emulator_.reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

EmulatorProcess& E2ETest::StartEmulator(std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), "--listen") == args.end())
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  // The new emulator is ready before the assignment ends the old one; when its constructor throws,
  // the old one stays in emulator_.
  emulator_ = std::make_unique<EmulatorProcess>(std::move(args), (dir_ / "emulator.log").string());
  return *emulator_;
}

ProcessResult E2ETest::Ulvane(std::vector<std::string> args, std::map<std::string, std::string> env,
                              std::string stdinText,
                              std::function<void(const ulvane::testing::RunningProcess&)> control) {
  ulvane::testing::ProcessOptions o;
  o.args = std::move(args);
  o.env = {{"HOME", dir_.string()},
           {"PATH", "/usr/bin:/bin"},
           {"LANG", "C.UTF-8"},
           {"no_proxy", "127.0.0.1,localhost"},
           {"NO_PROXY", "127.0.0.1,localhost"}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) o.env[name] = v;
  }
  if (emulator_) o.env["ULVANE_BASE_URL"] = emulator_->URL();
  // Set last, so a test's value replaces any default above, ULVANE_BASE_URL included.
  for (auto& [k, v] : env) o.env[k] = v;
  o.stdinText = std::move(stdinText);
  o.timeout = std::chrono::seconds(200);
  o.control = std::move(control);
  return ulvane::testing::RunProcess(ULVANE_BINARY, o);
}

std::string E2ETest::MakeUser() {
  unsigned char bytes[12];
  EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 1);
  password_ = "pw-";
  // Two hex digits per byte: 12 bytes give 24, so the password has 27 characters with its prefix.
  for (unsigned char b : bytes) password_ += fmt::format("{:02x}", b);
  WriteFile("users.txt", "demo:" + password_ + "\n");
  return password_;
}

std::string E2ETest::WriteFile(const std::string& name, const std::string& text) const {
  const auto path = dir_ / name;
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before a
  // child gets the path.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

std::string E2ETest::CopyExamples() const {
  const std::filesystem::path examples = std::filesystem::path(ULVANE_SOURCE_DIR) / "examples";
  WriteFile("deploy/guestbook.yaml", ReadFile(examples / "guestbook.yaml"));
  return ReadFile(examples / "deployment.yaml");
}

std::string Describe(const ProcessResult& r) {
  return fmt::format("exit {}{}\n--- stdout ---\n{}\n--- stderr ---\n{}", r.exitCode,
                     r.timedOut ? " (timed out)" : "", r.out, r.err);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Placement StatesByCloudlet(const emulator::StoreDocument& doc) {
  Placement s;
  for (const auto& i : doc.Instances)
    s[i.AppInst.Key.CloudletKey.Name][i.AppInst.AppKey.Version] = i.AppInst.State;
  return s;
}

std::set<std::string> AppVersions(const emulator::StoreDocument& doc) {
  std::set<std::string> out;
  for (const auto& a : doc.Apps) out.insert(a.App.Key.Version);
  return out;
}

}  // namespace ulvane::e2e
