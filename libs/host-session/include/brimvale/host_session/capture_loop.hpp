#pragma once
// The capture and encode loop: the capture agent's video pipeline. It pulls BGRA frames from a
// capture back-end, paints the private windows black, scales to the requested capture scale,
// encodes H.264 and queues every packet as an agent `frame` event with a time stamp that only
// grows. It switches back-ends when the input desktop becomes or stops being a secure desktop
// (which is captured on the primary monitor, so that monitor is then the active one for the
// input thread and the cursor), rebuilds a back-end whose capture thread died, recycles the encoder whenever its input
// changes, and follows the service's settings through the shared slots of CaptureLoopContext.
//
// Threads: run_capture_loop runs on the agent's encode thread from the service's first request
// for pictures until the agent ends (an agent nobody watches has no loop running); at its
// start it opens the first encoder on a short-lived thread of its own, beside the back-end's
// start, and its first frame waits for that encoder. The input desktop is read on a thread of
// the loop's own, "gf-desktop-poll", from the first check on, and the loop acts on each
// answer once it has come, without waiting for it. The
// context is shared with the agent's dispatcher (which writes the slots), the cursor loop and
// the input thread (which read the active monitor rectangle) and the agent core (which sets
// the shutdown flag). No lock is held across a back-end, encoder, queue or platform call.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "brimvale/capture/blackout.hpp"
#include "brimvale/capture/capture.hpp"
#include "brimvale/proto/agent_event.hpp"

namespace brimvale::platform {
class Clock;
}

namespace brimvale::host_session {

// Frame rate given to the encoder; the loop does not pace itself to it.
inline constexpr std::uint32_t kEncoderFps = 30;
// Step of the time stamp per queued packet.
inline constexpr std::uint64_t kPtsStepUs = 33'333;
// Bit rate by stream quality: low, medium, high.
inline constexpr std::array<std::uint32_t, 3> kQualityBitrateKbps{1000, 2500, 5000};
inline constexpr std::uint8_t kQualityHigh = 2;
inline constexpr std::chrono::milliseconds kDesktopCheckInterval{500};
inline constexpr std::chrono::milliseconds kPausedPullInterval{33};
// Pause after a dead-capture error, and after an error of a back-end that did not start.
inline constexpr std::chrono::milliseconds kDeadCaptureBackoff{200};
inline constexpr std::uint32_t kDeadCaptureErrorsBeforeRebuild = 5;
inline constexpr std::chrono::milliseconds kRebuildBackoff{200};
inline constexpr std::uint32_t kMaxRebuildAttempts = 15;
inline constexpr std::chrono::milliseconds kEncoderOpenFailureBackoff{100};

// The quality index as the loop reads it: 0 low, 1 medium, anything else high.
std::uint8_t effective_quality(std::uint8_t quality) noexcept;
// The bit rate of a quality index (any value; see effective_quality).
std::uint32_t bitrate_kbps_for_quality(std::uint8_t quality) noexcept;

// A value behind a lock, held only to copy or replace it. Any thread.
template <class T>
class LockedSlot {
 public:
  LockedSlot() = default;
  explicit LockedSlot(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A monitor's full area in virtual-desktop pixels.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// The rectangle of the monitor being captured: empty until the loop first publishes it and
// whenever the lookup finds no monitor. Shared by counted reference with its readers.
using ActiveMonitorRect = LockedSlot<std::optional<MonitorRect>>;

// The output size the service asked for.
struct CaptureScale {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureScale&) const = default;
};

// The slots through which the agent steers the loop. The loop reads them at fixed points:
// shutdown_flag at the start of an iteration, selected_monitor before each pull and at a
// rebuild, paused before each pull, quality and capture_scale once per frame.
struct CaptureLoopContext {
  // A key frame is wanted; the loop takes it with one exchange before each encode.
  std::atomic<bool> keyframe_request{false};
  // StreamQuality index: 0 low, 1 medium, 2 high; anything else reads as high.
  std::atomic<std::uint8_t> quality{kQualityHigh};
  // The monitor id to capture; none: the primary monitor.
  LockedSlot<std::optional<std::string>> selected_monitor;
  // Set at agent shutdown; the loop returns at its next iteration.
  std::atomic<bool> shutdown_flag{false};
  std::shared_ptr<ActiveMonitorRect> active_monitor_rect = std::make_shared<ActiveMonitorRect>();
  // Frames are pulled and dropped while set.
  std::atomic<bool> paused{false};
  // The output size; none: the frame's own. The loop clears it when no encoder opens at it.
  LockedSlot<std::optional<CaptureScale>> capture_scale;
};

// Where the loop's results go. Called on the encode thread only.
class CaptureLoopOutputs {
 public:
  virtual ~CaptureLoopOutputs() = default;
  // Queues an event on the agent's bounded outbound queue, waiting while it is full (a slow
  // writer slows capture down). False once the outbound writer is gone; the event is dropped.
  virtual bool send_event(proto::AgentEvent event) = 0;
  // Tells the input thread which monitor the viewer sees (none: the primary). Never waits;
  // false once the input thread is gone.
  virtual bool send_active_monitor(const std::optional<std::string>& monitor) = 0;
};

// What the loop asks of the host beyond the codec. Called on the encode thread only, but for
// is_secure_input_desktop.
class CaptureLoopPlatform {
 public:
  virtual ~CaptureLoopPlatform() = default;
  // A back-end for the monitor (none: the primary), not started, from the selector the
  // process uses (shared section first when it is switched on, else the broker). Throws
  // brimvale::Error when none can be made.
  virtual std::unique_ptr<capture::Capture> make_capture(const std::optional<std::string>& monitor) = 0;
  // The back-end that serves a secure input desktop (the plain screen capture), not started.
  virtual std::unique_ptr<capture::Capture> make_secure_desktop_capture() = 0;
  // Whether the current input desktop is a secure desktop (not the normal one). Asked every
  // kDesktopCheckInterval while the loop runs, on the loop's thread "gf-desktop-poll", one call
  // at a time; it may block for a system round trip. A throw counts as no answer.
  virtual bool is_secure_input_desktop() = 0;
  // The virtual-desktop rectangle of the monitor (none: the primary); none when not found.
  virtual std::optional<MonitorRect> monitor_rect(const std::optional<std::string>& monitor) = 0;
  // What kind of machine this is; never fails.
  virtual proto::HostInfo detect_host_info() = 0;
  // The monitors with their modes (is_selected left for the loop to set). Throws
  // brimvale::Error when they cannot be listed.
  virtual proto::MonitorList enumerate_monitors() = 0;
  // Reads the cursor position and sets the cursor to it again, so the viewer sees it after a
  // monitor switch; failures are ignored.
  virtual void refresh_cursor_position() = 0;
  // Starts the thread "gf-blackout-scanner" (run_blackout_scanner, blackout_mask.hpp), which
  // keeps `cache` current with the private windows' rectangles until `shutdown` is set; the
  // loop paints them black in every frame. Returns without waiting for a scan: the first one
  // runs on that thread beside the back-end's start, and the loop's first frame waits for its
  // outcome (at most kFirstScanWait, then it is masked whole). Called after the first back-end
  // is made and before it starts. Throws brimvale::Error when it cannot be started.
  virtual void start_blackout_scanner(const std::atomic<bool>& shutdown,
                                      std::shared_ptr<capture::BlackoutCache> cache) = 0;
  // Blocks the encode thread for the pause.
  virtual void sleep_for(std::chrono::milliseconds pause) = 0;
  // Called once, when the start is done (the monitor rectangle published, the blackout scanner
  // started) and before the first pull: the host may start what goes with the pictures (the
  // cursor). None by default.
  virtual void capture_started() {}
  // Called once, right before the first picture's packets are queued (after its encode): the
  // host may hold them back until what goes with them has gone out. None by default.
  virtual void before_first_frame() {}
};

// Runs the loop until `shutdown_flag` is seen or a frame cannot be queued because the
// outbound writer is gone (normal return). Throws brimvale::Error when the first back-end
// cannot be made or started, when the blackout scanner cannot be started ("spawn blackout
// scanner thread"), when a monitor switch cannot make or start its back-end, when the
// fallback after a failed desktop switch cannot be made, and after the 15th failed rebuild
// attempt ("capture rebuild failed after 15 attempts"). Every back-end, encoder and scaler
// it made is destroyed when it returns. `clock` is the monotonic clock of the desktop checks.
void run_capture_loop(CaptureLoopContext& context, CaptureLoopOutputs& outputs, CaptureLoopPlatform& platform,
                      const platform::Clock& clock);

}  // namespace brimvale::host_session
