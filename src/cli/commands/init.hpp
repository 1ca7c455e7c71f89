#pragma once
// `ulvane init [FILE]`: writes a first deployment file, commented key by key, from options or
// placeholders. It writes only a file that loads and validates, and never overwrites one
// without --force.
#include <string>

#include <CLI/CLI.hpp>

#include "cli/core/command.hpp"
#include "config/starter_file.hpp"

namespace ulvane::cli {

struct InitOptions {
  std::string file = "deployment.yaml";
  config::StarterValues values;
  bool force = false;
};

void SetupInitCommand(CLI::App& root, CommandRegistry& registry, InitOptions& values);

// Writes the file; "Wrote FILE" and the next steps on `ctx.out`. Failures on `ctx.err` as
// "Error: ...", exit status 1: the file exists and --force is not given ("FILE already exists;
// use --force to overwrite it"), the file would not load (the loader's message; nothing is
// written), or it cannot be written.
int RunInit(const InitOptions& values, const CommandContext& ctx);

}  // namespace ulvane::cli
