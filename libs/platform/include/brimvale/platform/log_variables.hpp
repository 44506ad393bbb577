#pragma once
// The variables that steer logging, taken from a program's environment snapshot (the one its
// main built the Host from), for the program's logging set-up. Pure; any thread.

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/environment.hpp"

namespace brimvale::platform {

inline log::LogVariables log_variables(const Environment& env) {
  return log::LogVariables{.filter = env.raw(log::kFilterEnvVar), .no_colour = env.raw(log::kNoColourEnvVar)};
}

}  // namespace brimvale::platform
