/*
 * Hands the process to `runner_main`, which does not return, so the exit code is decided there.
 */
#include "runner/cli/commands.hpp"

int main(int argc, char** argv) { lk::cli::runner_main(argc, argv); }
