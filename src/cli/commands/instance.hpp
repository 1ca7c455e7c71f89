#pragma once
// The `instance` command group: create, show, list and delete application instances, one
// platform call each.
#include <CLI/CLI.hpp>

#include "cli/core/command.hpp"
#include "cli/setup/resource_options.hpp"

namespace ulvane::cli {

// Adds `instance` and its four sub-commands under `root`, their options writing into `values`.
void SetupInstanceCommands(CLI::App& root, CommandRegistry& registry, ResourceOptions& values);

// The bodies. Each builds the client of the selected API version, makes its one call with a
// background context and prints the outcome on `ctx.out`; returns the exit status.
int RunInstanceCreate(const ResourceOptions& values, const CommandContext& ctx);
int RunInstanceShow(const ResourceOptions& values, const CommandContext& ctx);
int RunInstanceList(const ResourceOptions& values, const CommandContext& ctx);
int RunInstanceDelete(const ResourceOptions& values, const CommandContext& ctx);

}  // namespace ulvane::cli
