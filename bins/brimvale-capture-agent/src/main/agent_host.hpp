#pragma once
// The capture agent's one seam to what faces the host: capture and encoding, input
// injection, the cursor, monitors and display modes, wallpaper, workstation lock, system
// panels, the blackout overlay, the host clipboard and audio capture. The daemon
// holds one AgentHost for its run and hands it to the dispatcher. The program's host is a
// DisplayHost (display_host.hpp), which has the monitors, capture and input routines.
//
// Every routine that this build does not have yet fails the way a failing host routine
// fails (an Error "<what> is not available in this build"), or, for a thread body, ends at
// once; the daemon and the dispatcher report it as they report any failure of that routine.
// A build that has the routine overrides it. Calls come from the thread or task named per
// function; an implementation must be safe for those.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/viewer_state.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "main/shared_state.hpp"

namespace brimvale::capture_agent {

// What the blackout worker is told: put the privacy overlay up, or take it down.
enum class BlackoutCommand { Show, Hide };
using BlackoutSender = runtime::MpscSender<BlackoutCommand>;
using BlackoutReceiver = runtime::MpscReceiver<BlackoutCommand>;

// The cells the capture and encode loop reads and writes.
struct CaptureCells {
  std::shared_ptr<AgentCells> cells;  // its `capture` slots
  std::shared_ptr<ProcessFlags> process;  // show_host_cursor
};

// A workstation lock that was asked for, and how the agent learns that it took: the screen
// locker covers the screen after the request, and shows it some time later.
struct PendingLock {
  // One look (a blocking call, run on the blocking pool): what shows the lock ("LockedHint",
  // "greeter in front" ...), none while nothing does.
  std::function<std::optional<std::string>()> check;
  // The longest wait for it, from the request, and the pause between two looks.
  std::chrono::milliseconds confirm_within{0};
  std::chrono::milliseconds poll_interval{0};
  // The failure when nothing showed it within confirm_within.
  std::string timeout_error;
};

class AgentHost {
 public:
  virtual ~AgentHost() = default;

  // ---- the workstation lock, on the blocking pool ----
  // Asks for the console session to be locked and returns at once, before the lock shows; an
  // Error when it could not be asked.
  virtual PendingLock lock_workstation();

  // ---- called inline by the dispatcher task; each failure is an Error ----
  virtual void set_input_disabled(bool disabled);
  virtual void set_wallpaper_removed(bool removed);  // also by the daemon at exit (false)
  // The mode in force afterwards (width, height); 0 by 0 restores the default mode of the
  // monitor (none: the primary display). Also called by the daemon at exit.
  virtual std::pair<std::uint32_t, std::uint32_t> set_display_resolution(const std::optional<std::string>& monitor_id,
                                                                         std::uint32_t width, std::uint32_t height);
  virtual void open_system_panel(proto::SystemPanel panel);
  // The exit path's restore of display modes: by default the selected monitor (none: the
  // primary) when `changed` says a mode was changed; a host that remembers every display it
  // changed restores each of them instead.
  virtual void restore_display_modes(const std::optional<std::string>& selected_monitor, bool changed);
  // Reads the cursor position and sets it to the same place; failures are ignored.
  virtual void nudge_cursor() noexcept {}
  // Rebuilds the blackout window lists (one entry per line of each text).
  virtual void apply_blackout_lists(const std::optional<std::string>& window_classes,
                                    const std::optional<std::string>& title_patterns);

  // ---- the blackout worker ----
  // The body of the thread "gf-blackout-worker": sends its thread id on `reply` (or ends
  // without, which counts as id 0), then carries out commands until `commands` has no sender.
  virtual void blackout_worker(BlackoutReceiver commands, std::promise<std::uint32_t> reply);
  // Wakes the worker's message loop (thread id from its reply; never 0). Failures ignored.
  virtual void wake_blackout_worker(std::uint32_t /*thread_id*/) noexcept {}

  // ---- clipboard setters: blocking-pool jobs that log their own outcome ----
  virtual void set_host_clipboard_text(std::string text, AgentCells& cells);
  virtual void set_host_clipboard_image(Bytes png, AgentCells& cells);
  virtual void set_host_clipboard_files(std::vector<std::string> paths, AgentCells& cells);

  // ---- called by the daemon ----
  // One record per display; is_primary set for the primary one.
  virtual std::vector<proto::MonitorInfo> enumerate_monitors();

  // ---- thread bodies started by the daemon ----
  // The input thread: applies every item until the queue has no sender left.
  virtual void run_input_loop(InputReceiver items);
  virtual void run_cursor_loop(EventSender events, std::shared_ptr<AgentCells> cells,
                               std::shared_ptr<ProcessFlags> process);
  virtual void clipboard_monitor(EventSender events, std::shared_ptr<AgentCells> cells);
  // Audio events go to `packets` without waiting, only while audio_capture_flag is set.
  virtual void audio_worker(EventSender packets, std::shared_ptr<AgentCells> cells);
  // The capture and encode loop; an Error ends it and is logged by the caller.
  virtual void run_capture_loop(CaptureCells cells, EventSender events, InputSender input);
};

}  // namespace brimvale::capture_agent
