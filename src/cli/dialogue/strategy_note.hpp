#pragma once
// The line that names, before the prompt, the strategy a deployment runs with and where it came
// from, so that a file whose strategy is not the one meant is caught before anything changes.
#include <string>

#include "config/types.hpp"

namespace ulvane::cli {

// "Strategy: blue-green (deploymentStrategy)" when the file names one (as the engine reads it:
// trimmed, lower-cased); "Strategy: recreate (the default: deploymentStrategy not set)"
// otherwise. No line end.
std::string StrategyNote(const config::Spec& spec);

}  // namespace ulvane::cli
