/*
 * Sets up the environment bindings first, then reads at most one settings file. UserHomeDir is
 * consulted only when no path was given, so an explicit path works even for a user without a home
 * directory.
 */
#include "cli/init_config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace ulvane::cli {

Result<std::string> UserHomeDir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;

  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes is then the starting size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small, so it doubles (16384, 32768, ...) until it reaches 1
  // MiB; any other result ends the loop.
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // pw_dir points into buf, so the text is copied out before buf is freed.
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  return Fail("$HOME is not defined and the password database has no home directory for this user");
}

Result<void> InitConfig(Settings& settings, const std::string& configPath, std::ostream& out,
                        const EnvLookup& env) {
  settings.AutomaticEnv("ULVANE");
  settings.BindEnv("base_url", "ULVANE_BASE_URL");
  settings.BindEnv("username", "ULVANE_USERNAME");
  settings.BindEnv("password", "ULVANE_PASSWORD");
  settings.BindEnv("api_version", "ULVANE_API_VERSION");

  std::string path = configPath;
  if (path.empty()) {
    auto home = UserHomeDir(env);
    if (!home) return Fail(home.error());
    for (const char* name : {".ulvane.yaml", ".ulvane.yml"}) {
      std::filesystem::path candidate = std::filesystem::path(*home) / name;
      std::error_code ec;
      // The error_code overloads do not throw, so a candidate that cannot be examined is passed
      // over.
      if (std::filesystem::exists(candidate, ec) && !std::filesystem::is_directory(candidate, ec)) {
        path = candidate.string();
        break;
      }
    }
    if (path.empty()) return Ok();
  }

  if (settings.ReadFile(path)) out << "Using config file: " << path << "\n";
  return Ok();
}

}  // namespace ulvane::cli
