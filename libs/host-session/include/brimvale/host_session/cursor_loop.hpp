#pragma once
// The capture agent's cursor thread: about thirty times a second it asks the cursor probe what
// the host cursor looks like and where it is, and queues an agent event whenever the standard
// shape, the custom picture (or its hotspot) or the position changes, so that the viewer can
// draw the host cursor itself. Positions are fractions of the monitor being captured, whose
// rectangle the capture loop keeps current in the shared ActiveMonitorRect.
//
// run_cursor_loop runs alone on its thread; it shares only the rectangle slot (copied under
// its lock), the two flags (atomic reads) and the event queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "brimvale/capture/cursor_probe.hpp"
#include "brimvale/host_session/capture_loop.hpp"
#include "brimvale/proto/agent_event.hpp"

namespace brimvale::host_session {

inline constexpr std::string_view kCursorLoopLogTarget = "brimvale_host_session::cursor_loop";
inline constexpr std::chrono::milliseconds kCursorPassPause{33};
inline constexpr std::chrono::milliseconds kDesktopReattachPeriod{500};
inline constexpr std::uint32_t kCursorDiagEveryPasses = 90;
// A position is sent again when x or y moved by more than this.
inline constexpr float kCursorPositionThreshold = 0.00001F;

// What the loop asks of the host. Called on the cursor thread only.
class CursorLoopPlatform {
 public:
  virtual ~CursorLoopPlatform() = default;
  // Built once, when the loop starts.
  virtual std::unique_ptr<capture::CursorProbe> init_probe() = 0;
  // Moves the thread to the desktop that receives input now; false when that failed (the
  // thread keeps the desktop it has).
  virtual bool attach_input_desktop() = 0;
  // Where the cursor is, in virtual-desktop pixels; none when it cannot be read.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() = 0;
  // The pause at the end of each pass.
  virtual void sleep_for(std::chrono::milliseconds pause) = 0;
  // Monotonic time, for the desktop re-attach period.
  virtual std::chrono::steady_clock::time_point now() = 0;
};

struct CursorLoopShared {
  const std::atomic<bool>* shutdown = nullptr;  // read at the start of every pass
  const ActiveMonitorRect* active_monitor_rect = nullptr;
  const std::atomic<bool>* show_host_cursor = nullptr;  // positions are sent only while set
};

// Queues one event, waiting while the queue is full; false once the queue is closed.
using CursorEventSend = std::function<bool(proto::AgentEvent)>;

// Runs until the shutdown flag is seen at the start of a pass or a send finds the queue
// closed; then logs INFO "cursor probe loop: shutdown". Never throws.
void run_cursor_loop(const CursorEventSend& send, CursorLoopShared shared, CursorLoopPlatform& platform);

}  // namespace brimvale::host_session
