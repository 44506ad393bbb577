#pragma once
// The updater program's two ways of running: as the "BrimvaleUpdater" service under the
// service manager, and in the foreground (`debug`) until interrupted.

#include "brimvale/platform/host.hpp"

namespace brimvale::updater {

// Runs the service dispatcher (the program started without arguments); returns the
// process's exit code.
int run_updater_service(const platform::Host& host);

// Runs the poll loop in the foreground, logging to stderr, until SIGINT; returns the
// process's exit code.
int run_updater_debug(const platform::Host& host);

}  // namespace brimvale::updater
