#pragma once

namespace ulvane::cli {

// The whole program: parses the arguments, runs one command and returns the exit status.
int Execute(int argc, char** argv);

}  // namespace ulvane::cli
