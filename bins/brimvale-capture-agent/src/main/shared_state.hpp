#pragma once
// The queues and cells the capture agent's threads and tasks share. The daemon run builds one
// set per run, before any worker starts, and hands each worker only what it uses; nothing
// here is a global. Flags are single atomics (no ordering beyond visibility); a locked cell is
// held only to replace or copy its value, never across a wait or a system call.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "brimvale/host_session/capture_loop.hpp"
#include "brimvale/input/input_loop.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/runtime/mpsc.hpp"

namespace brimvale::capture_agent {

inline constexpr std::size_t kAgentEventQueueCapacity = 32;
inline constexpr std::size_t kAudioPacketQueueCapacity = 16;

// The agent's StreamQuality index: 0 low, 1 medium, 2 high.
using host_session::kQualityHigh;

using EventSender = runtime::MpscSender<proto::AgentEvent>;
using EventReceiver = runtime::MpscReceiver<proto::AgentEvent>;

// A value behind a mutex of its own.
template <class T>
using Locked = host_session::LockedSlot<T>;

using host_session::CaptureScale;

// A clipboard echo guard: a value behind a mutex of its own, compared and replaced in one
// hold (update) so that a setter's record cannot fall between the monitor's look and write.
template <class T>
class EchoGuard {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Calls f(value&) under the lock; f must not wait or call the system.
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mutex_);
    std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// What the input thread receives: viewer input, or the monitor the viewer now sees.
using InputItem = input::InputCommand;
using InputSender = input::InputQueueSender;
using InputReceiver = input::InputQueueReceiver;

// Ends the pauses of a run's threads once the run stops, so that the daemon's joins at the end
// of a run never wait out a poll interval. Any thread.
class StopWake {
 public:
  // Sleeps for `pause`, or less: returns at once when stop() is or was called.
  void pause(std::chrono::milliseconds pause);
  void stop();
  // Sleeps, without a time limit, until `ready()` holds or stop() is or was called. `ready` is
  // checked at the start and after each notify(); the flag it reads is written before notify().
  template <class Ready>
  void wait_until(Ready&& ready) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || ready(); });
  }
  // Wakes the wait_until callers to check again.
  void notify() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

// How long the capture loop waits, before its first picture, for the cursor loop's first pass
// (its shape and position go out ahead of the picture). Bounds a cursor thread that cannot run.
inline constexpr std::chrono::milliseconds kCursorFirstPassWait{500};

// Whether the service has asked for pictures. An agent that nobody watches must sleep: the
// capture loop (with its blackout scanner) and the cursor loop start only once the service
// sends its first command of a served session, and then run until the run ends. The capture
// loop starts first; the cursor loop's first pass follows its published monitor rectangle and
// precedes its first picture, so that picture goes out masked and with the cursor as if both
// had run all along. Waits end at once when the run stops. Any thread.
class CaptureDemand {
 public:
  // The dispatcher: pictures are wanted. Later calls change nothing.
  void request();
  // The daemon at the end of the run: every wait ends.
  void stop();
  // The encode and cursor threads: blocks until request() or stop(); true when requested (a
  // loop started then sees the shutdown flag at its first turn).
  bool wait_requested();

  // The capture loop: its back-end and blackout scanner are started and its monitor rectangle
  // is published.
  void capture_started();
  // The encode thread once its loop has returned, whatever way.
  void capture_ended();
  // The cursor thread: blocks until capture_started(), capture_ended() or stop(); true when the
  // capture started (and the run goes on).
  bool wait_capture_started();
  // The cursor loop at the end of a pass (only the first matters).
  void cursor_pass_done();
  // The capture loop before it queues its first picture: until cursor_pass_done(), stop() or
  // `limit`.
  void wait_cursor_pass(std::chrono::milliseconds limit);
  // Raised by capture_ended() and stop(): what the blackout scanner runs until, so that a
  // capture loop that failed leaves no scan behind it.
  const std::atomic<bool>& capture_over() const { return over_; }

 private:
  std::atomic<bool> over_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool stopped_ = false;
  bool started_ = false;
  bool ended_ = false;
  bool cursor_pass_ = false;
};

// The flags and locked cells of one daemon run, created in this order.
struct AgentCells {
  AgentCells() { capture.keyframe_request = true; }

  // The capture and encode loop's slots: keyframe_request (the first picture is a key
  // frame), quality, selected_monitor, shutdown_flag (the agent's one stop signal),
  // active_monitor_rect, paused and capture_scale.
  host_session::CaptureLoopContext capture;
  std::atomic<bool> audio_capture_flag{false};
  // Clipboard echo guards: what the host clipboard was last seen or set to.
  EchoGuard<std::optional<std::string>> last_clip;
  EchoGuard<std::optional<std::uint64_t>> last_clip_image;
  EchoGuard<std::optional<std::vector<std::string>>> last_clip_files;
  std::atomic<bool> resolution_changed_flag{false};
  // Called by the daemon right after it raises shutdown_flag.
  StopWake stop_wake;
  // Set by the dispatcher; stopped by the daemon with stop_wake.
  CaptureDemand capture_demand;
};

// Flags that live for the whole process and are written only by the dispatcher.
struct ProcessFlags {
  // Whether captured pictures include the host's cursor; set at start.
  std::atomic<bool> show_host_cursor{true};
  // While set, file operations are not confined to the safe root.
  std::atomic<bool> file_transfer_unrestricted{false};
};

// Sends from a thread of the agent's own (not a runtime worker), waiting while the queue is
// full: true when queued, false when the receiver is gone. The wait runs on a private
// context of the calling thread, so no runtime worker is needed to finish it.
bool blocking_send(EventSender& sender, proto::AgentEvent event);

}  // namespace brimvale::capture_agent
