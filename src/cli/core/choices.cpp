#include "cli/core/choices.hpp"

#include <sstream>

namespace ulvane::cli {
namespace {

// The validator's name carries the values; its description stays empty so help shows nothing.
constexpr std::string_view kPrefix = "choices:";

}  // namespace

CLI::Option* SetChoices(CLI::Option* option, const std::vector<std::string>& values) {
  std::string name(kPrefix);
  for (const auto& v : values) name += v + " ";
  CLI::Validator record([](const std::string&) { return std::string(); }, "", name);
  return option->check(record);
}

std::vector<std::string> Choices(const CLI::Option* option) {
  // CLI11 offers validators only through a non-const call, by index, ending with an exception.
  auto* opt = const_cast<CLI::Option*>(option);
  for (int i = 0;; i++) {
    const CLI::Validator* v = nullptr;
    try {
      v = opt->get_validator(i);
    } catch (const CLI::OptionNotFound&) {
      return {};
    }
    const std::string& name = v->get_name();
    if (!name.starts_with(kPrefix)) continue;
    std::vector<std::string> out;
    std::istringstream words(name.substr(kPrefix.size()));
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
}

}  // namespace ulvane::cli
