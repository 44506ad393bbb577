// brimvale-desk: the desk app's tray and windows.

#include <string>
#include <vector>

#include "brimvale/platform/host.hpp"
#include "shell/desk_app_shell.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const auto parsed = brimvale::desk::parse_desk_cli(args);
  if (!parsed.cli) return parsed.exit_code;
  // The one place the program reads its environment: everything below takes it from the Host.
  const auto host = brimvale::platform::Host::from_environment(
      brimvale::desk::desk_environment(brimvale::platform::Environment::of_process(), *parsed.cli));
  return brimvale::desk::run_app(*host, *parsed.cli, args);
}
