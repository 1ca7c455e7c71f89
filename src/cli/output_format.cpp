#include "cli/output_format.hpp"

#include <string>

namespace ulvane::cli {
namespace {

constexpr const char* kOutputOption = "--output";

}  // namespace

CLI::Option* AddOutputOption(CLI::App& command, OutputFormat& format) {
  CLI::Validator known(
      [](std::string& value) -> std::string {
        if (value == "text" || value == "json") return "";
        return "unknown output format \"" + value + "\" (use text or json)";
      },
      "", "output format");
  return command
      .add_option_function<std::string>(
          kOutputOption,
          [&format](const std::string& value) {
            format = value == "json" ? OutputFormat::JSON : OutputFormat::Text;
          },
          "output format: text or json")
      ->type_name("FORMAT")
      ->default_str("text")
      ->check(known)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

bool WantsJSON(const CLI::App* command) {
  const CLI::Option* option = command->get_option_no_throw(kOutputOption);
  if (option == nullptr || option->results().empty()) return false;
  return option->results().back() == "json";
}

CommandContext TextSide(const CommandContext& ctx, OutputFormat format) {
  if (format == OutputFormat::Text) return ctx;
  return CommandContext{ctx.settings, ctx.globals, ctx.err, ctx.err, ctx.in};
}

}  // namespace ulvane::cli
