/*
 * Defines the --output option and what follows from its value. Both public adders go through one
 * helper that differs only in whether "table" is accepted. During parsing the option's callback
 * stores the choice in the caller's variable, while WantsJSON reads the raw results from the
 * parser instead, so it does not depend on that callback having run. TextSide then picks the
 * stream for a command's text.
 */
#include "cli/render/output_format.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "cli/core/choices.hpp"

namespace ulvane::cli {
namespace {

constexpr const char* kOutputOption = "--output";

CLI::Option* addOutputOption(CLI::App& command, OutputFormat& format, bool table) {
  // Static, because the validator keeps a pointer to one of these lists and uses it after this
  // function has returned.
  static const std::vector<std::string> plain{"text", "json"};
  static const std::vector<std::string> lists{"text", "json", "table"};
  const std::vector<std::string>* formats = table ? &lists : &plain;
  CLI::Validator known(
      [formats, table](std::string& value) -> std::string {
        if (std::ranges::find(*formats, value) != formats->end()) return "";
        return "unknown output format \"" + value +
               (table ? "\" (use text, json or table)" : "\" (use text or json)");
      },
      "", "output format");
  CLI::Option* option = command
                            .add_option_function<std::string>(
                                kOutputOption,
                                [&format](const std::string& value) {
                                  // Text is the fallback, but the check has by then rejected
                                  // anything outside the allowed list.
                                  format = value == "json"    ? OutputFormat::JSON
                                           : value == "table" ? OutputFormat::Table
                                                              : OutputFormat::Text;
                                },
                                table ? "output format: text, json or table" : "output format: text or json")
                            ->type_name("FORMAT")
                            ->default_str("text")
                            ->check(known)
                            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  return SetChoices(option, *formats);
}

}  // namespace

CLI::Option* AddOutputOption(CLI::App& command, OutputFormat& format) {
  return addOutputOption(command, format, false);
}

CLI::Option* AddListOutputOption(CLI::App& command, OutputFormat& format) {
  return addOutputOption(command, format, true);
}

bool WantsJSON(const CLI::App* command) {
  const CLI::Option* option = command->get_option_no_throw(kOutputOption);
  if (option == nullptr || option->results().empty()) return false;
  // The last value counts, in step with TakeLast above: "--output text --output json" is JSON.
  return option->results().back() == "json";
}

CommandContext TextSide(const CommandContext& ctx, OutputFormat format) {
  if (format != OutputFormat::JSON) return ctx;
  return CommandContext{ctx.settings, ctx.globals, ctx.err, ctx.err, ctx.in};
}

}  // namespace ulvane::cli
