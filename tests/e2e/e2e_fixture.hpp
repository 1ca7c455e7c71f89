#pragma once
// One end-to-end test: a private temporary folder (also the HOME of every child, so no settings
// file of the machine is read), the real emulator as a child process, and the real ulvane binary
// run against it.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/emulator_process.hpp"
#include "support/process_runner.hpp"

namespace ulvane::e2e {

using ulvane::testing::ProcessResult;

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the emulator with `args` added, on a free port of 127.0.0.1 unless they say --listen.
  EmulatorProcess& StartEmulator(std::vector<std::string> args = {});
  EmulatorProcess& Emu() { return *emulator_; }

  // Runs ulvane with `args`; ULVANE_BASE_URL points at the emulator (when one runs), `env` is
  // added on top.
  // `control`, when given, runs beside the child to signal it at chosen moments.
  ProcessResult Ulvane(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                       std::string stdinText = "",
                       std::function<void(const ulvane::testing::RunningProcess&)> control = {});

  // A fresh random password, a users file holding "demo:<password>", and the environment that
  // logs ulvane in with it.
  std::string MakeUser();
  std::map<std::string, std::string> Credentials() const {
    return {{"ULVANE_USERNAME", "demo"}, {"ULVANE_PASSWORD", password_}};
  }

  std::string WriteFile(const std::string& name, const std::string& text) const;
  // The demo's manifest copied to deploy/guestbook.yaml; the text of its deployment file, whose
  // manifestFile then names that copy once written to deploy/.
  std::string CopyExamples() const;
  const std::filesystem::path& Dir() const { return dir_; }
  std::string UsersFile() const { return (dir_ / "users.txt").string(); }

 private:
  std::filesystem::path dir_;
  std::string password_;
  std::unique_ptr<EmulatorProcess> emulator_;
};

// The process's output for failure messages.
std::string Describe(const ProcessResult& r);

// A file's whole text (empty when it cannot be read).
std::string ReadFile(const std::filesystem::path& p);

// What the platform holds, per cloudlet: app version -> instance state.
using Placement = std::map<std::string, std::map<std::string, std::string>>;
Placement StatesByCloudlet(const emulator::StoreDocument& doc);
// The versions of the apps the platform holds.
std::set<std::string> AppVersions(const emulator::StoreDocument& doc);

}  // namespace ulvane::e2e
