#pragma once
// What `apply` and `delete` share: loading the deployment file with its console lines, and the way
// their failures are reported.
#include <ostream>
#include <string>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "config/parser.hpp"

namespace ulvane::cli {

// `path` made absolute against the working directory and cleaned; "failed to resolve config file
// path: %w" when the working directory cannot be read.
Result<std::string> AbsoluteConfigPath(const std::string& path);

// Resolves `path`, checks that it exists ("configuration file not found: %s" with the absolute
// path, before anything is printed), prints "📄 Loading configuration from: PATH", loads and
// validates the file ("failed to parse configuration: %w"), validates the document once more
// ("configuration validation failed: %w") and prints "✅ Configuration loaded successfully: NAME".
Result<config::LoadedConfig> LoadDeploymentFile(const std::string& path, std::ostream& out);

// "Error: MESSAGE" on `ctx.err`, after flushing what `ctx.out` holds so the two streams stay in
// order. Returns the exit status, 1.
int ReportCommandError(const CommandContext& ctx, const Error& err);

}  // namespace ulvane::cli
