#pragma once
// The updater bootstrap: makes the installed copy of the updater (in the updater folder's
// `bin`) and its service BrimvaleUpdater match what the installation ships in the service's
// `updater` folder. On the first run it makes the folders, locks them down, copies the
// updater and its companion program, registers the service and starts it; later runs
// restore a missing updater, swap in a newer shipped one while the service is stopped, and
// start a stopped service. The whole run holds the updater's named mutex, so it never
// overlaps an installation.
//
// ensure_updater_service and the copy helpers are blocking and run on the blocking pool;
// updater_bootstrap_task awaits them and never fails.

#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/platform/file_version.hpp"

namespace brimvale::platform {
class Host;
}
namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::host_service::win::updater_bootstrap {

inline constexpr std::string_view kUpdaterBootstrapLogTarget = "brimvale_host_service::win::updater_bootstrap";
inline constexpr std::string_view kUpdaterServiceName = "BrimvaleUpdater";
inline constexpr std::string_view kUpdaterDisplayName = "Brimvale Updater";
inline constexpr std::string_view kUpdaterDescription =
    "Brimvale Updater. Polls for new versions of Brimvale Host and applies them in place. Survives MSI uninstall so "
    "an in-place upgrade can complete; removed only on a true user-initiated uninstall.";
inline constexpr std::string_view kUpdaterLockName = "Global\\BrimvaleUpdaterLock";
inline constexpr std::chrono::milliseconds kUpdaterLockWait{5'000};
inline constexpr std::chrono::milliseconds kCopyRetryWindow{8'000};
inline constexpr std::chrono::milliseconds kCopyRetryPause{150};

// The service's folder holds the shipped updater in this sub-folder.
inline constexpr std::string_view kShippedUpdaterFolder = "updater";
inline constexpr std::string_view kUpdaterProgram = "brimvale-updater";
inline constexpr std::string_view kCompanionProgram = "brimvale-update-progress";
// Runtime libraries shipped beside the service and copied next to the updater: none, the
// programs carry what they need.
inline constexpr std::array<std::string_view, 0> kRuntimeLibraries{};

struct BootstrapEnv {
  const platform::Host* host = nullptr;
  // The service's own program (the shipped updater is looked for beside it); empty: this
  // process's executable.
  std::function<std::filesystem::path()> own_exe;
  std::chrono::milliseconds lock_wait = kUpdaterLockWait;
  // The pause between two copy attempts; the retry window is measured on the Host's clock.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds copy_retry_window = kCopyRetryWindow;
  // The service's account: owner of the program-data folders and of the installed updater.
  uid_t service_uid = ::geteuid();
  gid_t service_gid = ::getegid();
};

// One run, as the header comment says. Throws Error whose message is the failed step
// ("acquire updater lock", "current_exe", "open SCM", "open_service", "query_status",
// "start updater service", "create {}", "copy {} → {}", "create_service", "start_service",
// "updater folder {} belongs to another account (uid {}); refusing to use it", "updater
// folder {} is a symbolic link; refusing to use it", "replace {}", …) with its cause. Every
// folder under program data that the service and the updater use (Brimvale, Updater, bin,
// cache, logs) must be the service account's alone before anything is copied, registered or
// started; an installed updater that is not the service account's file is logged as an error
// and replaced from the shipped one before the service may start it.
void ensure_updater_service(const BootstrapEnv& env);

// Copies `source` over `target` (a copy beside the target renamed over it), retrying a
// target that is busy or refused every kCopyRetryPause for the retry window, then the
// companion program and the runtime libraries beside it. Throws Error "create {}" or
// "copy {} → {} (is the updater file locked?)" with the last copy error as cause.
void copy_updater_binary(const BootstrapEnv& env, const std::filesystem::path& source,
                         const std::filesystem::path& target);

// The file's version, its errors wrapped in "get_file_version {path}".
platform::FileVersion get_file_version(const std::filesystem::path& path);

// Copies `name` from one folder to the other, once; logs the outcome, never fails.
void copy_companion_binary(const std::filesystem::path& source_dir, const std::filesystem::path& target_dir,
                           std::string_view name);
// The runtime libraries from the service's folder into `target_dir`; logs, never fails.
void copy_crt_dlls(const BootstrapEnv& env, const std::filesystem::path& target_dir);

// Whether BrimvaleUpdater runs: nullopt when it is not registered or the service manager
// cannot tell. Logs nothing; blocking.
std::optional<bool> query_updater_service_running(const platform::Host& host);

// "Stopped", "StartPending", "StopPending", "Running", "ContinuePending", "PausePending",
// "Paused"; another state as its number.
std::string updater_state_name(std::uint32_t state);

// Runs ensure_updater_service on `pool` and logs its end: INFO "updater bootstrap finished",
// or WARN "updater bootstrap failed (non-fatal)". Never throws but a cancellation.
boost::asio::awaitable<void> updater_bootstrap_task(runtime::BlockingPool& pool, BootstrapEnv env);

}  // namespace brimvale::host_service::win::updater_bootstrap
