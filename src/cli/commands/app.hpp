#pragma once
// The `app` command group: create, show, list and delete applications, one platform call each.
#include <CLI/CLI.hpp>

#include "cli/core/command.hpp"
#include "cli/setup/resource_options.hpp"

namespace ulvane::cli {

// Adds `app` and its four sub-commands under `root`, their options writing into `values`.
void SetupAppCommands(CLI::App& root, CommandRegistry& registry, ResourceOptions& values);

// The bodies. Each builds the client of the selected API version, makes its one call with a
// background context and prints the outcome on `ctx.out`; returns the exit status.
int RunAppCreate(const ResourceOptions& values, const CommandContext& ctx);
int RunAppShow(const ResourceOptions& values, const CommandContext& ctx);
int RunAppList(const ResourceOptions& values, const CommandContext& ctx);
int RunAppDelete(const ResourceOptions& values, const CommandContext& ctx);

}  // namespace ulvane::cli
