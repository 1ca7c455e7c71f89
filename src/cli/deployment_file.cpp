/*
 * Turns the path of a deployment file into a parsed and validated configuration, with console
 * lines around the load, and reports a command's failure as an error line with exit status 1.
 */
#include "cli/deployment_file.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/files.hpp"
#include "config/paths.hpp"

namespace ulvane::cli {

Result<std::string> AbsoluteConfigPath(const std::string& path) {
  if (config::IsAbsPath(path)) return config::CleanPath(path);
  // With an error code passed in, an unreadable working directory becomes a failed Result instead
  // of an exception.
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Wrap(Error("getwd: " + ec.message()), "failed to resolve config file path"));
  return config::JoinPath(cwd.string(), path);
}

Result<config::LoadedConfig> LoadDeploymentFile(const std::string& path, std::ostream& out) {
  auto absolute = AbsoluteConfigPath(path);
  if (!absolute) return Fail(absolute.error());
  if (config::PathIsMissing(*absolute)) return Fail(Errorf("configuration file not found: {}", *absolute));

  out << fmt::format("📄 Loading configuration from: {}\n", *absolute);
  const config::ConfigParser parser;
  auto loaded = parser.ParseFile(*absolute);
  if (!loaded) return Fail(Wrap(loaded.error(), "failed to parse configuration"));
  // Validate gets a pointer into `loaded`, so the very object that was checked is the one
  // returned.
  if (auto valid = parser.Validate(&loaded->config); !valid)
    return Fail(Wrap(valid.error(), "configuration validation failed"));
  out << fmt::format("✅ Configuration loaded successfully: {}\n", loaded->config.Metadata.Name);
  return loaded;
}

int ReportCommandError(const CommandContext& ctx, const Error& err) {
  ctx.out.flush();
  ctx.err << "Error: " << err.Message() << "\n";
  ctx.err.flush();
  return 1;
}

}  // namespace ulvane::cli
