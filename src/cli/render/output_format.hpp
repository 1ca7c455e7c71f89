#pragma once
// The --output option of the commands that can print data for a program instead of text for a
// person. In JSON mode standard output carries the one JSON value and nothing else: every text
// line the command would print there (notes, failures) goes to standard error instead.
#include <ostream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "cli/core/command.hpp"
#include "sdk/codec/api_version.hpp"
#include "sdk/codec/json.hpp"

namespace ulvane::cli {

enum class OutputFormat { Text, JSON, Table };

// Adds "--output FORMAT" to `command`, writing into `format`: exactly "text" (the default) or
// "json"; any other value is a usage error. Long name only: -o is the organization.
CLI::Option* AddOutputOption(CLI::App& command, OutputFormat& format);
// The same for the lists, which also take "table": aligned columns for people.
CLI::Option* AddListOutputOption(CLI::App& command, OutputFormat& format);

// Whether the command line gave `command` "--output json" (its last --output value). Also answers
// after a failed parse, so that a usage error keeps standard output free of text in JSON mode.
bool WantsJSON(const CLI::App* command);

// The context for the text a command prints besides its result: `ctx` itself in text (and table)
// mode; in JSON mode one whose `out` is standard error.
CommandContext TextSide(const CommandContext& ctx, OutputFormat format);

// Writes `value` in its wire form of `version` and a newline to `ctx.out`; returns 0. When it
// cannot be encoded, reports "PREFIX: MESSAGE" on `ctx.err` and returns 1.
template <typename T>
int WriteJSON(const CommandContext& ctx, const T& value, sdk::ApiVersion version, std::string_view prefix) {
  auto json = sdk::EncodeJSON(value, version);
  if (!json) return ReportFailure(TextSide(ctx, OutputFormat::JSON), prefix, json.error());
  json->push_back('\n');
  ctx.out << *json;
  return 0;
}

}  // namespace ulvane::cli
