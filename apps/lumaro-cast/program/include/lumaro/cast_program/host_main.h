// host_main: lumaro-cast's entry. It parses the command line, starts this computer's desktop
// and encoders, COM and Media Foundation, runs exactly one subcommand's runner, shuts Media
// Foundation and COM down again and gives the process exit code.
//
// Output: a help or version request goes to standard output (exit 0), every other parse failure
// to standard error (exit 2), before anything is started. After parsing, every failure ends in
// one "error: {}" line on standard error with the HostError's exit code (3, 4, 5, 7, 8, or 1).
// Runs on the calling (main) thread, which also runs the runner.
#pragma once

#include <span>
#include <string>

namespace lumaro::cast_program {

// `args`: the program's arguments, the first its name.
int host_main(std::span<const std::string> args);

}  // namespace lumaro::cast_program
