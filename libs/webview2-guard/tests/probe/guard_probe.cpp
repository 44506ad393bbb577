// Runs the runtime guard as the desk app would, for the guard's tests:
//   webview2_guard_probe <helper folder> <registry file>
// Log lines go to standard output; "runtime present" follows when the guard returns.

#include <cstdio>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/webview2_guard/guard.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: webview2_guard_probe <helper folder> <registry file>\n", stderr);
    return 2;
  }
  brimvale::log::install_console_logging(brimvale::log::Filter(brimvale::log::Level::Info),
                                         brimvale::log::Colour::Never);
  brimvale::webview2_guard::GuardOptions options;
  options.helper_dir = argv[1];
  options.registry = brimvale::platform::Registry(std::filesystem::path(argv[2]));
  // The probe's Host, as a program's main builds it.
  const auto host = brimvale::platform::Host::from_environment();
  brimvale::webview2_guard::ensure_webview2_runtime("Software\\Brimvale\\Install", *host, options);
  std::puts("runtime present");
  return 0;
}
