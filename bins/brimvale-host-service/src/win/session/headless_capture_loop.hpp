#pragma once
// The picture of a headless session, made inside the service: a capture back-end opened in
// this process, every frame encoded to H.264 and published on the session's video fan-out as
// agent `frame` events, after one `host_info` event. It runs on an OS thread of its own
// ("gf-svc-capture"), never on the runtime, and ends when the session sets the stop flag,
// when nobody receives the fan-out any more, or at its first failure (logged WARN
// "headless capture loop exited"). The session owns the thread and joins it when it ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "brimvale/base/owned_thread.hpp"
#include "brimvale/capture/capture.hpp"
#include "brimvale/proto/viewer_state.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

// The quality level a session starts at (high).
inline constexpr std::uint8_t kHeadlessDefaultQuality = 2;
// The frame rate the encoder is opened for, whatever the back-end delivers.
inline constexpr std::uint32_t kHeadlessEncoderFps = 30;
// The synthetic clock's step per published packet.
inline constexpr std::uint64_t kHeadlessPtsStepUs = 33'333;
// How long a session's end waits for its capture thread (one frame, or one idle window of
// the back-end, normally far less) before letting it go.
inline constexpr std::chrono::milliseconds kHeadlessCaptureJoinBound{1000};
// Frame statistics are logged for the 1st frame and every this many after it.
inline constexpr std::uint64_t kHeadlessStatsEveryFrames = 150;

// Bit rate of a quality level: 0 low, 1 medium, anything else high.
std::uint8_t headless_quality_level(std::uint8_t cell) noexcept;
std::uint32_t headless_bitrate_kbps(std::uint8_t level) noexcept;

// The three cells a session shares with its capture thread: plain atomics, any thread. The
// loop reads `stop` and `quality` once per frame and takes `keyframe_request` with one
// exchange; the session and the headless relay reader only store into them.
struct HeadlessCaptureCells {
  std::atomic<bool> stop{false};
  std::atomic<bool> keyframe_request{true};  // the first frame is a keyframe
  std::atomic<std::uint8_t> quality{kHeadlessDefaultQuality};
};
using SharedCaptureCells = std::shared_ptr<HeadlessCaptureCells>;

// Where the loop gets its pictures and the machine's description; called on the capture thread.
struct HeadlessCaptureSource {
  // A back-end, not started (the service's selector: the shared section first). Throws
  // brimvale::Error when none can be made.
  std::function<std::unique_ptr<capture::Capture>()> make_capture;
  // Never fails.
  std::function<proto::HostInfo()> detect_host_info;
};

// Told, on the capture thread, that the loop gave up, with the error it logged; the session ends
// its run on it, since without a picture the viewer would sit on a frozen one. Must not block.
using CaptureGaveUp = std::function<void(std::exception_ptr error)>;

// The loop itself, on the calling thread; returns at its end (errors are logged, not thrown,
// and then handed to `gave_up` when given; a quiet end tells nobody).
// The encoder is opened for the first frame's size at the current level's bit rate, and
// opened again, with a keyframe, after a level change or when a frame of another size comes.
void headless_capture_loop(VideoFanoutSender fanout, SharedCaptureCells cells, HeadlessCaptureSource source,
                           CaptureGaveUp gave_up = {});

// The capture thread of one session, owned by it. Move-only; not thread-safe.
class HeadlessCaptureThread {
 public:
  HeadlessCaptureThread() = default;
  HeadlessCaptureThread(SharedCaptureCells cells, OwnedThread thread) noexcept
      : cells_(std::move(cells)), thread_(std::move(thread)) {}
  HeadlessCaptureThread(HeadlessCaptureThread&&) noexcept = default;
  // Stops the thread held (as stop() does) before taking the other's.
  HeadlessCaptureThread& operator=(HeadlessCaptureThread&& other) noexcept;
  ~HeadlessCaptureThread() { (void)stop(); }

  // Sets the stop flag and waits for the loop's end at most kHeadlessCaptureJoinBound, on the
  // calling thread. True when the thread was joined (or none is held); false when it overran:
  // it is let go, logged WARN "headless capture thread didn't exit in 1s; abandoning", and
  // ends by itself at its next frame or failure.
  bool stop() noexcept;

 private:
  SharedCaptureCells cells_;
  OwnedThread thread_;
};

// Starts the loop on a thread named "gf-svc-capture" that the result owns. Throws Error
// "spawn capture thread" (with the system's error) when the thread cannot be started.
[[nodiscard]] HeadlessCaptureThread spawn_headless_capture_thread(VideoFanoutSender fanout, SharedCaptureCells cells,
                                                                  HeadlessCaptureSource source,
                                                                  CaptureGaveUp gave_up = {});

}  // namespace brimvale::host_service::win::session
