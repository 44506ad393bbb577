#pragma once
// The machine's well-known folders, as the Windows code expects them, with their Linux
// stand-ins. Every caller asks here; nothing else reads these environment variables.
// All functions read the environment at each call (tests change it), touch no file and
// are safe from any thread as long as nobody changes the environment at the same time.

#include <filesystem>
#include <optional>
#include <string_view>

namespace brimvale::platform {

// The environment variables of the stand-ins.
inline constexpr const char* kProgramDataEnvVar = "BRIMVALE_PROGRAM_DATA";
inline constexpr const char* kRunDirEnvVar = "BRIMVALE_RUN_DIR";
inline constexpr const char* kDefaultProgramDataDir = "/var/lib";
inline constexpr const char* kDefaultRunDir = "/run/brimvale";

// The product's folder under the program-data folder (as on Windows).
inline constexpr std::string_view kProductFolderName = "Brimvale";

// %ProgramData%: $BRIMVALE_PROGRAM_DATA when set and not empty, else /var/lib.
// nullopt when the variable holds text that is not valid UTF-8 (the "not valid Unicode"
// case of the Windows variable).
std::optional<std::filesystem::path> program_data_dir();

// The folder of the local pipes and locks: $BRIMVALE_RUN_DIR when set and not empty,
// else /run/brimvale.
std::filesystem::path run_dir();

// Local application data: $XDG_STATE_HOME, else $HOME/.local/state; nullopt when neither
// is set.
std::optional<std::filesystem::path> local_app_data_dir();

// Roaming application data: $XDG_CONFIG_HOME, else $HOME/.config; nullopt when neither
// is set.
std::optional<std::filesystem::path> roaming_app_data_dir();

}  // namespace brimvale::platform
