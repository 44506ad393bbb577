#pragma once
// The updater program's two ways of running: as the "BrimvaleUpdater" service under the
// service manager, and in the foreground (`debug`) until interrupted. Both run poll_loop on
// an async runtime with two worker threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "brimvale/platform/host.hpp"
#include "brimvale/platform/service_manager.hpp"
#include "pipeline.hpp"
#include "poll_loop.hpp"
#include "progress_dialog.hpp"

namespace brimvale::runtime {
class Runtime;
}

namespace brimvale::updater {

inline constexpr std::string_view kUpdaterServiceName = "BrimvaleUpdater";
inline constexpr std::string_view kUpdaterLogFileName = "updater.log";
inline constexpr std::size_t kUpdaterWorkerThreads = 2;

// <updater folder>/logs/updater.log. Throws the updater folder's error.
std::filesystem::path updater_log_path(const platform::Folders& folders);

// Installs the program's one log output on standard error: lines without the target,
// coloured unless NO_COLOR is non-empty, the filter of the log-filter variable ("info" when
// unset or invalid), both as the host's environment holds them. An installed subscriber is
// left as it is.
void init_stderr_logging(const platform::Host& host);

// The control handler of the service: stop and shutdown set `shutdown` and return 0,
// interrogate changes nothing and returns 0, any other control returns 120. Never waits.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, const void* event_data,
                                      ShutdownSignal& shutdown);

// Seams of the service and foreground runs; empty members take the real ones.
struct UpdaterRunOptions {
  // Whether the run installs its own logging (tests capture lines instead).
  bool set_up_log = true;
  std::function<std::unique_ptr<runtime::Runtime>()> make_runtime;
  // The consent question; empty: the dialog in the active user's session.
  std::optional<ConsentPrompt> consent;
  // nullptr: the progress windows in the active user's session.
  ProgressWindows* progress = nullptr;
  // nullptr: the machine's steady clock.
  LoopClock* clock = nullptr;
  std::function<std::size_t(std::size_t)> first_examined;
};

// The service entry: opens updater.log (appended, never rotated), logs
// "brimvale-updater starting", registers the control handler, reports running, runs
// poll_loop until a stop or shutdown control, reports stopped and logs
// "brimvale-updater stopped". A failed registration, report or runtime ends it with ERROR
// "updater service body returned an error" and no further report. Blocks the calling thread.
void updater_service_body(const platform::Host& host, platform::ServiceControl& control,
                          const UpdaterRunOptions& options = {});

// Runs the service dispatcher (the program started without arguments) with
// updater_service_body; returns the process's exit code: 0 once the service has stopped, 1
// (with "Error: …" on standard error) when the dispatcher cannot start. Call it from the main
// thread before any other thread is started.
int run_updater_service(const platform::Host& host);

// Runs the poll loop in the foreground, logging to stderr, until SIGINT; returns the
// process's exit code: 0 after Ctrl-C, 1 (with "Error: …" on standard error) when the
// runtime cannot be built or the loop's start fails.
int run_updater_debug(const platform::Host& host, const UpdaterRunOptions& options = {});

}  // namespace brimvale::updater
