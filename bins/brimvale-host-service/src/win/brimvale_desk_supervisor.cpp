#include "win/brimvale_desk_supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "brimvale/version.hpp"
#include "win/service_install.hpp"
#include "win/spawn/session_launch.hpp"
#include "win/spawn/sibling_exe.hpp"

namespace asio = boost::asio;

namespace brimvale::host_service::win {
namespace {

struct DeskSupervisorRun {
  DeskSupervisorEnv env;
  std::filesystem::path desk;
  std::string target;
  std::uint64_t service_start = 0;
};

// Completes on the next change of the shutdown watch, or once its sender is gone. It waits on
// a copy of the receiver, so the caller's receiver is left as it was.
asio::awaitable<void> desk_shutdown_changed(runtime::WatchReceiver<bool> shutdown) {
  (void)co_await shutdown.changed();
}

// True once the shutdown watch has changed or lost its senders. A wait whose timer fell due as
// the stop came returns the timer's end; this is looked at before acting on it, since a desk
// started then would outlive the service.
bool shutdown_pending(const runtime::WatchReceiver<bool>& shutdown) {
  return shutdown.has_changed() || shutdown.is_closed();
}

// Waits `delay` unless the service stops first: false when it stops.
asio::awaitable<bool> desk_wait(const DeskSupervisorRun& run, const runtime::WatchReceiver<bool>& shutdown,
                                std::chrono::steady_clock::duration delay) {
  co_return co_await runtime::until(desk_shutdown_changed(shutdown), run.env.sleep(delay)) &&
      !shutdown_pending(shutdown);
}

// Forgets a started desk once its process has been reaped, so that a reused id gets nothing.
asio::awaitable<void> forget_desk_when_reaped(platform::SpawnedProcess desk, std::shared_ptr<pipe::StartedProcesses> started) {
  (void)co_await spawn::wait_for_exit(desk);
  started->remove_desk_app(static_cast<std::int32_t>(desk.pid));
}

asio::awaitable<void> start_desk(const DeskSupervisorRun& run, platform::SessionId session) {
  auto desk = run.env.spawn_desk(session, run.desk);
  if (!run.env.started || !desk.process.valid()) co_return;
  const auto pid = static_cast<std::int32_t>(desk.pid);
  run.env.started->add_desk_app(pid, session);
  // Detached: it ends once the desk has exited and been reaped, whatever the supervisor does.
  asio::co_spawn(co_await asio::this_coro::executor, forget_desk_when_reaped(std::move(desk), run.env.started),
                 asio::detached);
}

asio::awaitable<void> desk_supervisor_tick(const DeskSupervisorRun& run, const runtime::WatchReceiver<bool>& shutdown) {
  const auto& env = run.env;
  const platform::SessionId active = env.host->sessions()->active_console_session();
  if (active == 0 || active == platform::kNoConsoleSession) {
    BV_LOG_DEBUG(kDeskSupervisorLogTarget, "brimvale-desk supervisor: no active console session; skipping tick");
    co_return;
  }
  std::vector<DeskProcessEntry> entries;
  try {
    entries = env.processes->scan(run.target);
  } catch (...) {
    rethrow_with_context("WTSEnumerateProcessesExW");
  }
  std::optional<std::uint32_t> found;
  if (!entries.empty()) {
    std::size_t named = 0;
    for (const auto& entry : entries) {
      if (!entry.name || *entry.name != run.target) continue;
      ++named;
      if (entry.session == active) {
        found = entry.pid;
        break;
      }
    }
    BV_LOG_DEBUG(kDeskSupervisorLogTarget, "brimvale-desk supervisor: WTS scan", log::field("wts_count", entries.size()),
                 log::field("active_session", active), log::field("brimvale_desk_named", named),
                 log::display("found_pid", found ? "Some(" + std::to_string(*found) + ")" : std::string("None")));
  }
  if (found) {
    const auto created = env.processes->creation_time(*found);
    if (!created) {
      BV_LOG_WARN(kDeskSupervisorLogTarget, "brimvale-desk supervisor: found brimvale-desk but GetProcessTimes failed",
                  log::field("pid", *found));
      found.reset();
    } else {
      const bool stale = *created < run.service_start;
      const auto desk_epoch = env.processes->epoch_seconds(*created);
      const auto service_epoch = env.processes->epoch_seconds(run.service_start);
      BV_LOG_DEBUG(kDeskSupervisorLogTarget, "brimvale-desk supervisor: evaluated running brimvale-desk",
                   log::field("pid", *found), log::field("session", active),
                   log::field("service_version", kProductVersion), log::field("brimvale_desk_start_epoch", desk_epoch),
                   log::field("service_start_epoch", service_epoch),
                   log::field("delta_secs", static_cast<std::int64_t>(service_epoch) - static_cast<std::int64_t>(desk_epoch)),
                   log::field("stale", stale));
      if (!stale) {
        BV_LOG_DEBUG(kDeskSupervisorLogTarget,
                     "brimvale-desk supervisor: brimvale-desk deemed fresh (newer-or-equal to service); NOT restarting",
                     log::field("pid", *found), log::field("session", active));
        co_return;
      }
      BV_LOG_INFO(kDeskSupervisorLogTarget,
                  "brimvale-desk supervisor: running brimvale-desk predates this service instance; restarting",
                  log::field("pid", *found), log::field("session", active));
      std::optional<std::string> terminate_failure;
      try {
        env.processes->terminate(*found);
      } catch (const std::exception& e) {
        terminate_failure = describe(e);
      }
      if (terminate_failure) {
        BV_LOG_WARN(kDeskSupervisorLogTarget, "brimvale-desk supervisor: terminate failed; will retry next tick",
                    log::display("error", *terminate_failure), log::field("pid", *found));
        co_return;
      }
      if (!co_await desk_wait(run, shutdown, kDeskRestartPause)) co_return;
      co_await start_desk(run, active);
      co_return;
    }
  }
  BV_LOG_INFO(kDeskSupervisorLogTarget, "brimvale-desk supervisor: no brimvale-desk in active session; spawning",
              log::field("session", active));
  co_await start_desk(run, active);
}

}  // namespace

std::string desk_target_name(const std::filesystem::path& desk) {
  std::string name = desk.filename().string();
  if (name.empty()) return std::string(kDeskProgram);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

asio::awaitable<void> supervise_desk_app(runtime::WatchReceiver<bool> shutdown, DeskSupervisorEnv env) {
  DeskSupervisorRun run;
  try {
    run.desk = spawn::sibling_exe_path(kDeskProgram, env.own_exe ? env.own_exe : std::function<std::filesystem::path()>(current_exe));
  } catch (const std::exception& e) {
    BV_LOG_WARN(kDeskSupervisorLogTarget, "brimvale-desk supervisor: brimvale-desk.exe not found; supervisor disabled",
                log::error_field("error", e));
    co_return;
  }
  if (!env.processes) env.processes = proc_desk_process_table(env.started);
  if (!env.spawn_desk) {
    env.spawn_desk = [host = env.host](platform::SessionId session, const std::filesystem::path& desk) {
      return spawn::spawn_brimvale_desk_in_session(*host, session, desk);
    };
  }
  run.target = desk_target_name(run.desk);
  run.service_start = env.service_start.value_or(env.processes->now());
  run.env = std::move(env);
  BV_LOG_INFO(kDeskSupervisorLogTarget, "brimvale-desk supervisor: starting", log::display("path", run.desk.string()),
              log::field("interval_secs", kDeskSupervisorInterval.count()),
              log::field("service_version", kProductVersion),
              log::field("service_start_epoch", run.env.processes->epoch_seconds(run.service_start)));
  for (;;) {
    if (!co_await desk_wait(run, shutdown, kDeskSupervisorInterval)) {
      BV_LOG_INFO(kDeskSupervisorLogTarget, "brimvale-desk supervisor: shutdown received");
      co_return;
    }
    std::optional<std::string> failure;
    try {
      co_await desk_supervisor_tick(run, shutdown);
    } catch (const std::exception& e) {
      failure = describe(e);
    }
    if (failure) {
      BV_LOG_WARN(kDeskSupervisorLogTarget, "brimvale-desk supervisor: tick failed", log::display("error", *failure));
    }
  }
}

}  // namespace brimvale::host_service::win
