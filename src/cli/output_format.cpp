/*
 * Defines the --output option and the choices that depend on it. Both public adders share one
 * builder and differ only in whether table is accepted. The parser checks the text, then stores
 * the format through a reference, so that variable must outlive parsing. WantsJSON looks at the
 * option's own text instead of the stored format.
 */
#include "cli/output_format.hpp"

#include <string>

namespace ulvane::cli {
namespace {

constexpr const char* kOutputOption = "--output";

CLI::Option* addOutputOption(CLI::App& command, OutputFormat& format, bool table) {
  CLI::Validator known(
      [table](std::string& value) -> std::string {
        if (value == "text" || value == "json" || (table && value == "table")) return "";
        return "unknown output format \"" + value +
               (table ? "\" (use text, json or table)" : "\" (use text or json)");
      },
      "", "output format");
  // default_str only changes what the help shows; without the option, `format` keeps the value the
  // caller gave it.
  return command
      .add_option_function<std::string>(
          kOutputOption,
          [&format](const std::string& value) {
            // Text can be the fallthrough because the check has already refused unknown words.
            format = value == "json"    ? OutputFormat::JSON
                     : value == "table" ? OutputFormat::Table
                                        : OutputFormat::Text;
          },
          table ? "output format: text, json or table" : "output format: text or json")
      ->type_name("FORMAT")
      ->default_str("text")
      ->check(known)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace

CLI::Option* AddOutputOption(CLI::App& command, OutputFormat& format) {
  return addOutputOption(command, format, false);
}

CLI::Option* AddListOutputOption(CLI::App& command, OutputFormat& format) {
  return addOutputOption(command, format, true);
}

// The last value counts, in line with TakeLast: "--output json --output text" gives false.
bool WantsJSON(const CLI::App* command) {
  const CLI::Option* option = command->get_option_no_throw(kOutputOption);
  if (option == nullptr || option->results().empty()) return false;
  return option->results().back() == "json";
}

CommandContext TextSide(const CommandContext& ctx, OutputFormat format) {
  if (format != OutputFormat::JSON) return ctx;
  // err fills both output places, so messages stay out of the JSON on standard output.
  return CommandContext{ctx.settings, ctx.globals, ctx.err, ctx.err, ctx.in};
}

}  // namespace ulvane::cli
