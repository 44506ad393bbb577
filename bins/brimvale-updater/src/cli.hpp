#pragma once
// The updater program's command line: with no subcommand it is the BrimvaleUpdater service;
// with one it is a small tool that registers, removes, starts and stops that service, runs
// the poll loop in the foreground, or installs a local package through the installer.
//
// Exit statuses: 0 done, 1 failed ("Error: ..." and the causes on standard error), 2 a
// command line the parser refuses. The service commands print nothing when they succeed.
// Everything here blocks the calling thread; call it from the main thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "brimvale/platform/service_manager.hpp"
#include "service_main.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::updater::cli {

inline constexpr std::string_view kProgramName = "brimvale-updater";
inline constexpr std::string_view kProgramVersion = "0.7.7";
inline constexpr std::string_view kProgramAbout = "Brimvale Updater";
inline constexpr int kUsageErrorStatus = 2;

// The service's registration.
inline constexpr std::string_view kServiceName = kUpdaterServiceName;
inline constexpr std::string_view kServiceDisplayName = "Brimvale Updater";
inline constexpr std::string_view kServiceDescription =
    "Brimvale Updater. Polls for new versions of Brimvale Host and applies them in place. Survives MSI uninstall so "
    "an in-place upgrade can complete; removed only on a true user-initiated uninstall.";
// How long `uninstall` gives a running service after its stop request before deleting it.
inline constexpr std::chrono::milliseconds kUninstallStopWait{500};

// The package's version as install-msi hands it to the installer: the package says which.
inline constexpr std::string_view kInstallMsiVersion = "unknown";

struct Install {
  bool operator==(const Install&) const = default;
};
struct Uninstall {
  bool operator==(const Uninstall&) const = default;
};
struct Start {
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Debug {
  bool operator==(const Debug&) const = default;
};
struct InstallMsi {
  std::string path;  // exactly as typed
  bool operator==(const InstallMsi&) const = default;
};
using Command = std::variant<Install, Uninstall, Start, Stop, Debug, InstallMsi>;

struct Cli {
  std::optional<Command> command;  // absent: the service role
  bool operator==(const Cli&) const = default;
};

// A command line that ends before anything runs: help or version for standard output
// (status 0), or the parser's message for standard error (kUsageErrorStatus).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name. Pure; any thread.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args);

// What the registration records for the updater program at `exe`: started with no arguments,
// so the service manager starts it in its service role.
platform::ServiceConfig service_config(const std::filesystem::path& exe);

// The service commands on the host's service manager. Each throws the manager's WinApiError
// as it is (so the report shows the Windows text and code); install also throws Error
// "current_exe" when `exe` cannot be had. Nothing is undone after a failure.
void install_service(const platform::Host& host, const std::function<std::filesystem::path()>& exe);
// `wait` is the pause after the stop request of a running service.
void uninstall_service(const platform::Host& host, const std::function<void(std::chrono::milliseconds)>& wait);
void start_service(const platform::Host& host);
void stop_service(const platform::Host& host);

// Hashes the package at `path` and hands it to the installer as version "unknown". Throws
// Error "MSI not found: {path}" when nothing is there, "read {path}" caused by the read error,
// or the installer's error.
void install_msi(const platform::Host& host, const std::string& path);

// The whole program: parse, then the service role or the subcommand. Returns the exit status.
int updater_main(const platform::Host& host, std::span<const std::string> args, std::ostream& out,
                 std::ostream& err);

}  // namespace brimvale::updater::cli
