#include "win/input/input_dispatcher_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/input/control.hpp"
#include "brimvale/input_dispatcher/client.hpp"
#include "brimvale/logging/logging.hpp"
#include "win/service_install.hpp"
#include "win/spawn/sibling_exe.hpp"

namespace brimvale::host_service::win::input {
namespace {

namespace asio = boost::asio;
namespace dc = input_dispatcher::daemon_command;
namespace dm = session::dispatcher_message;

// The watcher's stop flag, with a wake-up so that it ends without finishing its pause.
struct WatcherStop {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;

  void set() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
  }
  // Waits `interval` or until the flag is set; true when it is set.
  bool wait_for(std::chrono::steady_clock::duration interval) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, interval, [this] { return stop; });
  }
};

void name_this_thread(const char* name) {
  // Linux keeps 15 characters of a thread's name; the logs keep the full name.
  char cut[16] = {};
  std::snprintf(cut, sizeof cut, "%s", name);
  (void)pthread_setname_np(pthread_self(), cut);
}

// The channel's next message, waited for on this thread; none once every sender is gone.
std::optional<session::InputDispatcherMessage> receive_blocking(asio::io_context& context,
                                                                session::InputDispatcherReceiver& messages) {
  std::optional<session::InputDispatcherMessage> out;
  bool done = false;
  context.restart();
  auto guard = asio::make_work_guard(context);
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { out = co_await messages.recv(); },
      [&](std::exception_ptr) { done = true; });
  while (!done) context.run_one();
  return out;
}

std::filesystem::path locate_dispatcher(const InputDispatcherEnv& env) {
  try {
    const std::function<std::filesystem::path()> own = env.own_exe ? env.own_exe : current_exe;
    if (own().parent_path().empty()) throw Error("can't get parent of brimvale-host-service.exe path");
    return spawn::sibling_exe_path(kDispatcherProgramName, own);
  } catch (...) {
    throw Error("locate brimvale-input-dispatcher.exe (must be next to brimvale-host-service.exe)",
                std::current_exception());
  }
}

void input_watcher(const platform::Host& host, const std::filesystem::path& program, DispatcherSlot& slot,
                   WatcherStop& stop, std::chrono::steady_clock::duration interval) {
  name_this_thread("gf-svc-input-watcher");
  while (!stop.wait_for(interval)) {
    std::string old_desktop;
    platform::SessionId old_session = 0;
    {
      std::lock_guard lock(slot.mutex);
      // An empty slot is filled by the next command, not here.
      if (!slot.running) continue;
      old_desktop = slot.running->desktop;
      old_session = slot.running->session;
    }
    const platform::SessionId session = host.sessions()->active_console_session();
    if (session == platform::kNoConsoleSession) continue;
    std::string desktop;
    try {
      desktop = detect_desktop_via_child(host, program, session);
    } catch (const std::exception& e) {
      BV_LOG_DEBUG(kInputLogTarget, "watcher: detect failed; will retry", log::error_field("error", e));
      continue;
    }
    if (desktop == old_desktop && session == old_session) continue;
    BV_LOG_INFO(kInputLogTarget, "desktop/session transition; respawning dispatcher",
                log::field("old_desktop", old_desktop), log::field("new_desktop", desktop),
                log::field("old_session", old_session), log::field("new_session", session));
    std::lock_guard lock(slot.mutex);
    if (auto old = std::exchange(slot.running, std::nullopt)) {
      try {
        (void)input_dispatcher::dispatcher_send(old->pipe.get(), dc::Exit{});
      } catch (const std::exception&) {
        // it is going either way
      }
    }
    try {
      slot.running = spawn_dispatcher(host, program);
    } catch (const std::exception& e) {
      BV_LOG_ERROR(kInputLogTarget, "respawn failed", log::error_field("error", e));
    }
  }
  BV_LOG_INFO(kInputLogTarget, "input watcher exiting");
}

// Runs until the channel closes; throws the locate error.
void run_session0_input_dispatcher(const InputDispatcherEnv& env, session::InputDispatcherReceiver messages) {
  const platform::Host& host = *env.host;
  const std::filesystem::path program = locate_dispatcher(env);
  BV_LOG_INFO(kInputLogTarget, "input dispatcher binary located", log::field("path", program.string()));

  auto slot = std::make_shared<DispatcherSlot>();
  auto stop = std::make_shared<WatcherStop>();
  std::thread watcher;
  try {
    watcher = std::thread([&host, program, slot, stop, interval = env.watcher_interval] {
      input_watcher(host, program, *slot, *stop, interval);
    });
  } catch (const std::system_error&) {
    throw Error("spawn input watcher thread");
  }
  const auto control = ::brimvale::input::control_platform_of(host);
  InputThrottle throttle(host.clock().steady_now());
  asio::io_context context;

  while (auto message = receive_blocking(context, messages)) {
    std::visit(
        Overloaded{
            [&](const dm::LockWorkstation&) {
              try {
                ::brimvale::input::lock_workstation(control);
                BV_LOG_INFO(kInputLogTarget, "LockWorkStation dispatched");
              } catch (const std::exception& e) {
                BV_LOG_WARN(kInputLogTarget, "LockWorkStation failed", log::error_field("error", e));
              }
            },
            [&](const dm::SetActiveMonitor& m) {
              try {
                send_to_dispatcher(host, *slot, program, dc::SetActiveMonitor{m.id});
                BV_LOG_INFO(kInputLogTarget, "dispatcher SetActiveMonitor sent", log::field("id", m.id));
              } catch (const std::exception& e) {
                BV_LOG_WARN(kInputLogTarget, "dispatcher SetActiveMonitor send failed", log::error_field("error", e),
                            log::field("id", m.id));
              }
            },
            [&](const proto::InputEvent& event) {
              const auto commands = commands_for_event(event);
              if (commands.empty()) return;
              if (!throttle.admit(host.clock().steady_now())) return;
              for (const auto& command : commands) {
                try {
                  send_to_dispatcher(host, *slot, program, command);
                } catch (const std::exception& e) {
                  BV_LOG_WARN(kInputLogTarget, "dispatcher send failed; aborting event", log::error_field("error", e));
                  return;
                }
              }
            },
        },
        static_cast<const session::InputDispatcherMessage::variant&>(*message));
  }
  BV_LOG_INFO(kInputLogTarget, "session-0 input dispatcher: channel closed, exiting");
  stop->set();
  watcher.join();
  // The last reference: the daemon's pipe closes and it ends at the end of its input.
  std::lock_guard lock(slot->mutex);
  slot->running.reset();
}

}  // namespace

InputThrottle::InputThrottle(std::chrono::steady_clock::time_point now) : last_refill_(now), last_warning_(now) {}

bool InputThrottle::admit(std::chrono::steady_clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last_refill_).count();
  tokens_ = std::min(kInputBucketCapacity, tokens_ + kInputRefillPerSecond * std::max(0.0, elapsed));
  last_refill_ = now;
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  ++dropped_;
  if (now - last_warning_ >= kDropWarningInterval) {
    BV_LOG_WARN(kInputLogTarget, "input throttle: dropping events over rate limit", log::field("dropped", dropped_));
    dropped_ = 0;
    last_warning_ = now;
  }
  return false;
}

void send_to_dispatcher(const platform::Host& host, DispatcherSlot& slot, const std::filesystem::path& program,
                        const input_dispatcher::DaemonCommand& command) {
  std::lock_guard lock(slot.mutex);
  if (!slot.running) slot.running = spawn_dispatcher(host, program);
  try {
    (void)input_dispatcher::dispatcher_send(slot.running->pipe.get(), command);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kInputLogTarget, "dispatcher send failed; dropping dispatcher so it gets respawned",
                log::error_field("error", e));
    slot.running.reset();
    throw;
  }
}

session::InputDispatcherSender spawn_input_dispatcher_thread(InputDispatcherEnv env) {
  auto [sender, receiver] = session::make_input_dispatcher_channel();
  OwnedThreadSet* const owner = env.threads;
  try {
    OwnedThread thread([env = std::move(env), receiver = std::move(receiver)]() mutable {
      name_this_thread("gf-svc-input");
      try {
        run_session0_input_dispatcher(env, std::move(receiver));
      } catch (const std::exception& e) {
        BV_LOG_WARN(kInputLogTarget, "session-0 input dispatcher exited with error", log::error_field("error", e));
      }
      if (env.on_finished) env.on_finished();
    });
    if (owner != nullptr) owner->adopt(std::move(thread));
  } catch (const std::system_error&) {
    throw Error("spawn input dispatcher thread");
  }
  return std::move(sender);
}

void join_input_dispatcher_threads(OwnedThreadSet& threads) noexcept {
  if (const std::size_t overran = threads.join_within(kInputThreadJoinBound); overran != 0) {
    BV_LOG_WARN(kInputLogTarget, "session-0 input dispatcher didn't exit in 1s; abandoning", log::field("threads", overran));
  }
}

}  // namespace brimvale::host_service::win::input
