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

class AgentHost {
 public:
  virtual ~AgentHost() = default;

  // ---- called inline by the dispatcher task; each failure is an Error ----
  virtual void lock_workstation();
  virtual void set_input_disabled(bool disabled);
  virtual void set_wallpaper_removed(bool removed);  // also by the daemon at exit (false)
  // The mode in force afterwards (width, height); 0 by 0 restores the default mode of the
  // monitor (none: the primary display). Also called by the daemon at exit.
  virtual std::pair<std::uint32_t, std::uint32_t> set_display_resolution(const std::optional<std::string>& monitor_id,
                                                                         std::uint32_t width, std::uint32_t height);
  virtual void open_system_panel(proto::SystemPanel panel);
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
