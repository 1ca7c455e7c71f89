// Tables on a real terminal: ulvane runs on a pseudo-terminal of a chosen size, against a test
// server on 127.0.0.1, and each line of `instance list` fits that width; a terminal that does
// not tell its size gets the table whole, not cut to a guessed 80 columns.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixture.hpp"
#include "support/test_server.hpp"

namespace ulvane::cli {
namespace {

// Runs ulvane with `args` on a new pseudo-terminal of `columns` columns (0: size unknown) and
// returns what it wrote there.
std::string onTerminal(const std::vector<std::string>& args, unsigned short columns,
                       const std::vector<std::string>& env) {
  winsize size{};
  size.ws_row = 40;
  size.ws_col = columns;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    std::vector<char*> argv = {const_cast<char*>(ULVANE_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(ULVANE_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

std::size_t widestLine(const std::string& text) {
  std::size_t widest = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t width = 0;
    for (char c : line) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    widest = std::max(widest, width);
  }
  return widest;
}

TEST(TerminalWidthTest, TablesFitTheTerminalTheyAreOn) {
  ulvane::testing::TestServer server;
  server.Reply("/api/v1/auth/ctrl/ShowAppInst", 200,
               R"([{"key":{"organization":"acme","name":"web-1.0-instance","cloudlet_key":)"
               R"({"organization":"edge","name":"munich"}},"app_key":{"organization":"acme","name":"web",)"
               R"("version":"1.0"},"state":"Ready","flavor":{"name":"m4.small"},"ingress_url":)"
               R"("https://web-1-0-instance.munich.eu.edge.example.com/a/rather/long/path/to/the/front"}])");
  const std::vector<std::string> args = {
      "instance", "list",       "--org",  "acme",   "--region",         "EU",       "--cloudlet-org",
      "edge",     "--cloudlet", "munich", "--name", "web-1.0-instance", "--output", "table"};
  const std::vector<std::string> env = {"HOME=/nonexistent", "TERM=xterm", "NO_COLOR=1",
                                        "ULVANE_BASE_URL=" + server.BaseURL()};
  const std::string whole =
      "https://web-1-0-instance.munich.eu.edge.example.com/a/rather/long/path/to/the/front";

  for (unsigned short columns : {100, 150, 250}) {
    SCOPED_TRACE(columns);
    const std::string shown = onTerminal(args, columns, env);
    ASSERT_NE(shown.find("web-1.0-instance"), std::string::npos) << shown;
    EXPECT_LE(widestLine(shown), columns) << shown;
    EXPECT_EQ(shown.find(whole) != std::string::npos, columns == 250) << shown;
  }
  // A terminal that does not tell its width: shown whole, unless COLUMNS says otherwise.
  EXPECT_NE(onTerminal(args, 0, env).find(whole), std::string::npos);
  std::vector<std::string> withColumns = env;
  withColumns.push_back("COLUMNS=120");
  EXPECT_LE(widestLine(onTerminal(args, 0, withColumns)), 120u);
}

}  // namespace
}  // namespace ulvane::cli
