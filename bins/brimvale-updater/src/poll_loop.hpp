#pragma once
// The updater's scheduler. It runs a poll iteration as soon as it starts and then once per
// poll period (re-read from state.json at each poll), and every five seconds looks for the
// approval flag (which expedites a poll) and checks the probation. It handles one event at a
// time, so iterations and probation checks never overlap, until the shutdown signal is set.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brimvale/platform/registry.hpp"
#include "brimvale/runtime/notify.hpp"
#include "pipeline.hpp"
#include "updater_context.hpp"

namespace brimvale::updater {

inline constexpr std::string_view kWinLogTarget = "brimvale_updater::win";
// The poll period when state.json stores none, stores 0 or cannot be read.
inline constexpr std::chrono::seconds kDefaultPollInterval{21'600};
// The poll timer's period before the first poll: its first tick is immediate anyway.
inline constexpr std::chrono::milliseconds kPlaceholderPollPeriod{1};
// The approval-flag and probation ticker.
inline constexpr std::chrono::seconds kTickerPeriod{5};
inline constexpr std::string_view kApprovalFlagFileName = "approval.flag";

// The stop request shared by the control handler (or the Ctrl-C listener) and the loop.
// Level-triggered: once set it stays set, so a stop set while the loop is busy, or before it
// first waits, is seen at its next wait. Thread-safe; set from any thread, plain ones too.
class ShutdownSignal {
 public:
  // Idempotent; never blocks.
  void set() noexcept;
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
  // Completes once set (at once when it is). Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> set_{false};
  runtime::Notify notify_;
};

// Where the loop's timers read the time and wait for it.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  // The monotonic now. Any thread.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Completes once now() has reached `deadline` (at once when it has). Cancellable: ends
  // with system_error(operation_aborted).
  virtual boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) = 0;
};

// The machine's steady clock, waited on with Asio timers.
class SteadyLoopClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) override;
};

// A timer that ticks at once when created, then every `period` on its schedule: ticks missed
// while nobody looked are delivered back to back until it has caught up (none skipped, none
// delayed). Not thread-safe; the loop owns it.
class TickSchedule {
 public:
  TickSchedule(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period)
      : next_(start), period_(period) {}
  bool due(std::chrono::steady_clock::time_point now) const noexcept { return now >= next_; }
  std::chrono::steady_clock::time_point next() const noexcept { return next_; }
  // Takes the tick that is due: the next one falls one period after it (never past the
  // clock's end).
  void take() noexcept;

 private:
  std::chrono::steady_clock::time_point next_;
  std::chrono::steady_clock::duration period_;
};

// The poll period stored in state.json: `poll_interval_secs`, or kDefaultPollInterval when it
// is absent or 0 (a zero period would poll without pause). Throws the load's error.
std::chrono::seconds stored_poll_interval(const platform::Folders& folders);

// The installation's InsecureMode switch as the host service reads it: on when the install
// key holds the text "1" (trailing NULs ignored); off when absent, anything else or unreadable.
bool read_insecure_mode(const platform::Registry& registry);

struct PollLoopEnv {
  // The machine, the blocking pool and the progress windows; must outlive the loop.
  const UpdaterContext* context = nullptr;
  // How the user is asked for consent (empty: never asked).
  ConsentPrompt consent;
  // nullptr: a SteadyLoopClock.
  LoopClock* clock = nullptr;
  // Where, among `count` events in their fixed order (shutdown, poll, ticker), the
  // examination of ready events starts; empty: after the event taken last.
  std::function<std::size_t(std::size_t count)> first_examined;
};

// The loop. Ends with success once `shutdown` is set, at its next wait: a stop set during an
// iteration takes effect after it (and the probation check that may follow it). Throws only
// when its start fails: Error "ensure_dirs" or "build HTTP client" with the cause. Runs on
// one task; iterations and probation checks run inside it, one at a time.
boost::asio::awaitable<void> poll_loop(const PollLoopEnv& env, ShutdownSignal& shutdown);

}  // namespace brimvale::updater
