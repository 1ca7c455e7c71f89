#pragma once
// The values an option takes, kept on the option itself, so that completion scripts and manual
// pages offer what the command accepts without a list of their own.
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ulvane::cli {

// Records `values` on `option` (as a validator that accepts any value: checking stays with the
// option's own validators). Returns `option`.
CLI::Option* SetChoices(CLI::Option* option, const std::vector<std::string>& values);

// The values recorded by SetChoices, in their order; empty when none were.
std::vector<std::string> Choices(const CLI::Option* option);

}  // namespace ulvane::cli
