#pragma once
// The process shell of brimvale-clip-bridge: the log (appended to, never rotated), the command
// line (`daemon <pipe>` or `test`), and the exit code: 0 for a normal end, 1 after an error
// (reported as "Error: …" on standard error), 2 for a usage error.

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "brimvale/platform/folders.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::clip_bridge {

// How long test mode polls.
inline constexpr std::chrono::seconds kTestModeDuration{30};

// <local app data>/Brimvale/brimvale-clip-bridge.log, else the same under program data; none
// when neither folder is known.
std::optional<std::filesystem::path> bridge_log_path(const platform::Folders& folders);

// The whole program on `host` (its folders, pipes, display and log variables): opens the log,
// parses `args` (argv without the program name), runs the mode. Help goes to `out`, every
// other text to `err`. In daemon mode an orderly end exits the process from inside. Call once
// per process (it installs the process-wide logging).
int bridge_main(const platform::Host& host, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err);

}  // namespace brimvale::clip_bridge
