#pragma once
// What the process does with its parsed command line.

#include "win/cli.hpp"

#include <iosfwd>
#include <span>
#include <string>

namespace brimvale::host_service::win {

// Runs the command of `cli` and returns the process's exit status: 0 on success; on
// failure 1, after the "Error: ..." report on `err`. Operator texts go to `out`.
int run_cli(const Cli& cli, std::ostream& out, std::ostream& err);

// The whole program: parse, then run; help, version and parse errors end it with the
// parser's status.
int host_service_main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace brimvale::host_service::win
