#pragma once
// The machine's well-known folders, as the Windows code expects them, with their Linux
// stand-ins. A plain value: a program resolves it once from its environment (in
// Host::from_environment), tests give every folder explicitly. Nothing here touches a file.

#include <filesystem>
#include <optional>
#include <string_view>

#include "brimvale/platform/environment.hpp"

namespace brimvale::platform {

// The environment variables of the stand-ins and their defaults.
inline constexpr const char* kProgramDataEnvVar = "BRIMVALE_PROGRAM_DATA";
inline constexpr const char* kRunDirEnvVar = "BRIMVALE_RUN_DIR";
inline constexpr const char* kServiceDirEnvVar = "BRIMVALE_SERVICE_DIR";
inline constexpr const char* kSystemDirEnvVar = "BRIMVALE_SYSTEM_DIR";
inline constexpr const char* kDefaultProgramDataDir = "/var/lib";
inline constexpr const char* kDefaultRunDir = "/run/brimvale";
inline constexpr const char* kDefaultServiceDir = "/etc/systemd/system";
// The Windows system folder's stand-in: the installation puts the system programs the product
// relies on (the msiexec stand-in) here, a folder only root can write.
inline constexpr const char* kDefaultSystemDir = "/usr/lib/brimvale/system";

// The product's folder under the program-data folder (as on Windows).
inline constexpr std::string_view kProductFolderName = "Brimvale";
// The folder below it that holds one log folder per account.
inline constexpr std::string_view kAccountLogsFolderName = "user-logs";
// The capture agent's log file: in the product's folder for the agent of the service's account,
// in each account's log folder for the agents that ran as that user.
inline constexpr std::string_view kAgentLogFileName = "brimvale-capture-agent.log";

struct Folders {
  // %ProgramData%; nullopt when it is unknown (the "not valid Unicode" case of the Windows
  // variable), which callers report rather than replace by a default.
  std::optional<std::filesystem::path> program_data;
  // The folder of the local pipes and locks.
  std::filesystem::path run_dir = kDefaultRunDir;
  // Local and roaming application data of the user; nullopt when unknown.
  std::optional<std::filesystem::path> local_app_data;
  std::optional<std::filesystem::path> roaming_app_data;
  // Where service records live (the service manager's database).
  std::filesystem::path service_dir = kDefaultServiceDir;
  // The system folder: where system programs (msiexec) are found, never through a PATH.
  std::filesystem::path system_dir = kDefaultSystemDir;

  // From the environment: program data $BRIMVALE_PROGRAM_DATA when set and not empty (nullopt
  // when it is not valid UTF-8), else /var/lib; run dir $BRIMVALE_RUN_DIR, else
  // /run/brimvale; local app data $XDG_STATE_HOME, else $HOME/.local/state; roaming app data
  // $XDG_CONFIG_HOME, else $HOME/.config (nullopt when neither is set); service folder
  // $BRIMVALE_SERVICE_DIR, else /etc/systemd/system; system folder $BRIMVALE_SYSTEM_DIR, else
  // /usr/lib/brimvale/system.
  static Folders from_environment(const Environment& env);

  // Every folder below `root` ("programdata", "run", "local", "roaming", "services", "system"), none
  // created: a private machine for a test.
  static Folders under(const std::filesystem::path& root);

  // <program data>/Brimvale; nullopt when the program-data folder is unknown.
  std::optional<std::filesystem::path> product_data_dir() const;
  // Where our programs keep their logs while they run as the account `name` (uid `uid`) rather
  // than as the service: <program data>/Brimvale/user-logs/<name>, the uid in decimal when the
  // name cannot be a folder's. The service prepares it for that account alone
  // (prepare_account_log_dir). Nullopt when the program-data folder is unknown.
  std::optional<std::filesystem::path> account_log_dir(std::string_view name, unsigned uid) const;

  bool operator==(const Folders&) const = default;
};

}  // namespace brimvale::platform
