#include <iostream>
#include <string>
#include <vector>

#include "brimvale/platform/host.hpp"
#include "brimvale/platform/input_blocking.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The agent started again as the watch that gives local input back should it end while
  // blocking it (see platform::make_x_input_blocker).
  if (!args.empty() && args[0] == brimvale::platform::kInputRestoreWatchArg) {
    return brimvale::platform::run_input_restore_watch(args);
  }
  // The one place the program reads the environment that steers the platform stand-ins.
  const auto host = brimvale::platform::Host::from_environment();
  return brimvale::capture_agent::agent_process_main(*host, args, std::cout, std::cerr);
}
