/*
 * Hands the command line to the CLI and returns its result as the process exit status.
 */
#include "cli/root.hpp"

int main(int argc, char** argv) {
  return ulvane::cli::Execute(argc, argv);
}
