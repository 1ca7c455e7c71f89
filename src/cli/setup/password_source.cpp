/*
 * Decides which password source applies and reads the password from it. Choosing only inspects
 * settings and returns a description of the source; the readers for commands, files and standard
 * input are called separately, when the password is wanted. All three readers keep just the first
 * line, drop a trailing carriage return and treat an empty result as an error. A password command
 * is split into words here and started directly, with its output collected through a pipe under a
 * deadline.
 */
#include "cli/setup/password_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/format.hpp"

extern char** environ;

namespace ulvane::cli {
namespace {

// The order here is the order in which a contradiction error lists the keys. kindOf treats a key
// it does not name as Value, so a new key needs a case there too.
constexpr std::array<std::string_view, 3> kKeys = {"password", "password_file", "password_command"};
// More than this from a password command is not a password; the rest is not read.
constexpr std::size_t kLongestOutput = 64 << 10;

// OPENSSL_cleanse is used because clear() leaves the bytes in memory and a compiler may drop a
// plain overwrite of data that is not read again.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Without a newline the whole text is the line; "abc\r\nnote" gives "abc".
std::string firstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// The one key of the three that `values` sets, none, or the error for more than one.
template <typename Get>
Result<std::optional<std::string_view>> oneKey(Get get, const std::string& place) {
  std::vector<std::string_view> set;
  for (std::string_view key : kKeys) {
    // An empty value counts as unset, so an empty `password` beside a filled `password_file` is no
    // contradiction.
    if (!get(std::string(key)).empty()) set.push_back(key);
  }
  if (set.size() > 1) {
    std::string names;
    for (std::string_view k : set) names += (names.empty() ? "" : ", ") + std::string(k);
    return Fail(Errorf("{} sets more than one of password, password_file and password_command ({}); keep one",
                       place, names));
  }
  if (set.empty()) return std::optional<std::string_view>();
  // The view points at a literal in kKeys, so it stays valid after `set` is gone.
  return std::optional<std::string_view>(set.front());
}

PasswordKind kindOf(std::string_view key) {
  if (key == "password_file") return PasswordKind::File;
  if (key == "password_command") return PasswordKind::Command;
  return PasswordKind::Value;
}

std::string commandError(const std::string& commandLine, std::string_view what) {
  return fmt::format("password_command \"{}\" {}", commandLine, what);
}

}  // namespace

// Examines the profile and the file first, then returns at the first source that is set, so the
// order of the checks from --password down is the precedence. If the profile sets password_file
// and the top level sets password, the profile's file is chosen, unless an option or a variable
// comes first.
Result<PasswordChoice> ChoosePassword(const Settings& settings, bool passwordStdin) {
  // Both places are checked whichever is used: a settings file that contradicts itself is wrong.
  std::optional<PasswordChoice> fromProfile;
  if (const SettingsProfile* profile = settings.ActiveProfile()) {
    auto get = [profile](const std::string& key) {
      auto it = profile->values.find(key);
      return it == profile->values.end() ? std::string() : it->second;
    };
    auto key =
        oneKey(get, fmt::format("profile '{}' of the settings file {}", profile->name, settings.FilePath()));
    if (!key) return Fail(key.error());
    if (*key) {
      fromProfile = PasswordChoice{kindOf(**key), get(std::string(**key)), std::string(**key),
                                   SettingValue{"", SettingSource::Profile, profile->name}};
    }
  }
  std::optional<PasswordChoice> fromFile;
  {
    auto get = [&settings](const std::string& key) { return settings.FileValue(key).value_or(""); };
    auto key = oneKey(get, fmt::format("the settings file {}", settings.FilePath()));
    if (!key) return Fail(key.error());
    if (*key) {
      fromFile = PasswordChoice{kindOf(**key), get(std::string(**key)), std::string(**key),
                                SettingValue{"", SettingSource::File, settings.FilePath()}};
    }
  }

  // This lookup is tested twice because --password-stdin ranks between the option and the
  // variable. A value that came from a profile or the file is passed over here; otherwise a
  // top-level password could beat a profile's password_command.
  const SettingValue password = settings.Lookup("password");
  if (password.source == SettingSource::Option && !password.value.empty())
    return PasswordChoice{PasswordKind::Value, password.value, "--password", password};
  if (passwordStdin)
    return PasswordChoice{PasswordKind::Stdin, "", "--password-stdin",
                          SettingValue{"", SettingSource::Option, "--password-stdin"}};
  if (password.source == SettingSource::Environment && !password.value.empty())
    return PasswordChoice{PasswordKind::Value, password.value, password.origin, password};
  // Through the settings' environment lookup, so that tests and the process see the same.
  if (SettingValue file = settings.Lookup("password_file");
      file.source == SettingSource::Environment && !file.value.empty())
    return PasswordChoice{PasswordKind::File, file.value, file.origin, file};
  if (fromProfile) return *fromProfile;
  if (fromFile) return *fromFile;
  return PasswordChoice{};
}

Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      // `inWord` rather than the word's length decides, so a quoted empty argument ("") is kept as
      // a word.
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return Fail("unterminated quote");
      word.append(line.substr(i + 1, end - i - 1));
      // Moves to the closing quote, and the loop steps past it. The word stays open, so a'b c'd
      // becomes the single word "ab cd".
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        // Inside double quotes a backslash is dropped only before one of these four characters; in
        // "a\nb" it stays and the word has four characters.
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::string_view("\"\\$`").find(line[j + 1]) != std::string_view::npos)
          ++j;
        word += line[j];
      }
      if (j >= line.size()) return Fail("unterminated quote");
      i = j;
    } else if (c == '\\') {
      if (i + 1 < line.size()) word += line[++i];
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  if (words.empty()) return Fail("no command");
  return words;
}

// Starts the command, reads until its output ends or the time is up, then collects its exit
// status. The outcome is judged in a fixed order: timeout, non-zero status, empty first line, and
// only then success.
Result<std::string> RunPasswordCommand(const std::string& commandLine, Duration limit) {
  auto words = SplitCommandLine(commandLine);
  if (!words) return Fail(commandError(commandLine, "cannot be run: " + words.error().Message()));
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must stay unchanged until the command
  // has been started.
  for (std::string& w : *words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the command; the duplicate made as its
  // standard output does not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0)
    return Fail(commandError(commandLine, std::string("cannot be run: ") + std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the read below would never see the end of the
  // output.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    // posix_spawnp returns its error number, so the message uses `spawned` rather than errno.
    return Fail(commandError(commandLine, std::string("cannot be run: ") + std::strerror(spawned)));
  }

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    // Rounds up so that 0.4 ms left still counts as 1 ms; zero is reached only once the deadline
    // has passed.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    // An empty poll goes back to the top, where the clock alone decides whether time is up.
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the limit is still read but dropped, so the command does not block on a full
    // pipe. The size is tested before appending, so the last piece may exceed the limit by less
    // than one buffer.
    if (output.size() < kLongestOutput) output.append(buf, static_cast<std::size_t>(n));
    OPENSSL_cleanse(buf, sizeof buf);
  }
  close(out[0]);
  // The kill must precede waitpid, which would otherwise wait for a command that is still running.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string password = firstLine(output);
  wipe(output);
  if (timedOut) {
    wipe(password);
    return Fail(commandError(commandLine, "did not finish within " + FormatDuration(limit)));
  }
  // Follows the shell convention: a command ended by signal 9 is reported as 137.
  const int code =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (code != 0) {
    // Output of a failed command is not taken as a password, even when it printed a line.
    wipe(password);
    return Fail(commandError(commandLine, fmt::format("failed with exit status {}", code)));
  }
  if (password.empty()) return Fail(commandError(commandLine, "printed no password (exit status 0)"));
  return password;
}

Result<std::string> ReadPasswordFile(const std::string& path, std::ostream& warnings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("cannot read password file {}: {}", path, std::strerror(errno)));
  std::string line;
  std::getline(in, line);
  // A last line without a newline only sets the end-of-file state, so it is accepted; bad()
  // singles out real read errors.
  if (in.bad()) return Fail(Errorf("cannot read password file {}: read error", path));
  if (line.ends_with('\r')) line.pop_back();
  if (line.empty()) return Fail(Errorf("password file {} holds no password on its first line", path));
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::perms perms = fs::status(path, ec).permissions();
  // Mode 644 shares read bits with this mask and is warned about, 600 is not. If the status cannot
  // be read, the warning is skipped and the password is still returned.
  if (!ec && (perms & (fs::perms::group_read | fs::perms::others_read)) != fs::perms::none) {
    warnings << fmt::format(
        "Warning: password file {} can be read by other users (mode {:o}); restrict it with: chmod 600 {}\n",
        path, static_cast<unsigned>(perms & fs::perms::mask), path);
  }
  return line;
}

// Takes only one line from the stream. End of input before any character leaves the line empty and
// gives the same error as a blank line.
Result<std::string> ReadPasswordLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (line.ends_with('\r')) line.pop_back();
  if (line.empty()) return Fail("--password-stdin: standard input holds no password");
  return line;
}

}  // namespace ulvane::cli
