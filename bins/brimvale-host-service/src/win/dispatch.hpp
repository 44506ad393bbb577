#pragma once
// What the process does with its parsed command line.

#include "win/cli.hpp"

#include "brimvale/platform/host.hpp"

#include <iosfwd>
#include <span>
#include <string>

namespace brimvale::host_service::win {

// Runs the command of `cli` on `host` and returns the process's exit status: 0 on success;
// on failure 1, after the "Error: ..." report on `err`. Operator texts go to `out`.
int run_cli(const platform::Host& host, const Cli& cli, std::ostream& out, std::ostream& err);

// The whole program on `host`: parse, then run; help, version and parse errors end it with
// the parser's status. A first argument heartbeat::kEncoderReportHelperArg makes it the
// encoder report's helper instead (heartbeat::run_encoder_report_helper on `out`).
int host_service_main(const platform::Host& host, std::span<const std::string> args, std::ostream& out,
                      std::ostream& err);

}  // namespace brimvale::host_service::win
