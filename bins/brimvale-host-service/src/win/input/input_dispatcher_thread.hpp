#pragma once
// The session-0 input dispatcher of one relay session (or headless session, or input smoke
// run): the owner of input_dispatcher_channel's receiving side. Its thread "gf-svc-input"
// hands each viewer input event to a `brimvale-input-dispatcher` daemon on the console
// session's input desktop, paced by a token bucket; its watcher thread
// "gf-svc-input-watcher" replaces the daemon when the console session or its input desktop
// changes. The two share only the dispatcher slot (one lock) and a stop flag.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "brimvale/base/owned_thread.hpp"
#include "brimvale/platform/host.hpp"
#include "win/input/dispatcher_client.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::input {

// The token bucket: a burst of this many events, refilled at this rate.
inline constexpr double kInputBucketCapacity = 1000.0;
inline constexpr double kInputRefillPerSecond = 200.0;
// The least time between two drop warnings.
inline constexpr std::chrono::seconds kDropWarningInterval{5};
// How often the watcher looks at the console session and its input desktop.
inline constexpr std::chrono::seconds kWatcherInterval{1};

// Paces input events: one token each, refilled continuously up to the capacity; an event
// that finds less than one token is dropped. Drops are reported at most every
// kDropWarningInterval, with their count since the last report. One owner; any thread.
class InputThrottle {
 public:
  explicit InputThrottle(std::chrono::steady_clock::time_point now);
  // True when the event may go (a token was taken).
  bool admit(std::chrono::steady_clock::time_point now);
  // Drops not yet reported.
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  double tokens_ = kInputBucketCapacity;
  std::chrono::steady_clock::time_point last_refill_;
  std::uint64_t dropped_ = 0;
  std::chrono::steady_clock::time_point last_warning_;
};

// The running daemon shared by the dispatcher thread and its watcher.
struct DispatcherSlot {
  std::mutex mutex;
  std::optional<RunningDispatcher> running;
};

struct InputDispatcherEnv {
  // The machine; outlives both threads.
  const platform::Host* host = nullptr;
  // The service's own program, beside which the dispatcher is found; none: the running
  // executable.
  std::function<std::filesystem::path()> own_exe;
  std::chrono::steady_clock::duration watcher_interval = kWatcherInterval;
  // Called once both threads have ended and the daemon's pipe is closed (for tests).
  std::function<void()> on_finished;
  // The owner of the thread, which joins it when the session that started it has ended; must
  // outlive the call. None: the thread is let go at once.
  OwnedThreadSet* threads = nullptr;
};

// Sends one command to the slot's daemon, starting one first when the slot is empty. A
// failed send drops the daemon (WARN "dispatcher send failed; dropping dispatcher so it gets
// respawned") so the next command starts a new one. Throws the start's or the send's Error.
void send_to_dispatcher(const platform::Host& host, DispatcherSlot& slot, const std::filesystem::path& program,
                        const input_dispatcher::DaemonCommand& command);

// Starts the thread for one session and returns the sending side of its fresh channel. The
// thread ends when every sender is gone (or at once, with WARN "session-0 input dispatcher
// exited with error", when the dispatcher program is not beside the service); its watcher
// ends with it and the daemon then sees the end of its input. Throws Error "spawn input
// dispatcher thread" when the thread cannot be created.
session::InputDispatcherSender spawn_input_dispatcher_thread(InputDispatcherEnv env);

// How long a session's end waits for the input threads it started before letting them go.
inline constexpr std::chrono::milliseconds kInputThreadJoinBound{1000};

// Joins the threads in `threads` within kInputThreadJoinBound in all, on the calling thread;
// WARN "session-0 input dispatcher didn't exit in 1s; abandoning" with the count when some overran.
void join_input_dispatcher_threads(OwnedThreadSet& threads) noexcept;

}  // namespace brimvale::host_service::win::input
