#pragma once
// The screen-capture back-end interface: one picture of the screen at a time, pulled by the
// capture and encode loop. Back-ends are built only by the selectors in
// brimvale/capture/select.hpp; callers hold them as std::unique_ptr<Capture>.
//
// Threads: a back-end object is used by one thread only (the capture and encode thread).
// Thread-based back-ends own a capture thread of their own; it shares nothing with the
// caller but a stop flag and the frame queue.
//
// Failures are brimvale::Error chains. A `next_frame` failure whose innermost cause is a
// FrameQueueClosed means the back-end is dead: drop it and select again. One whose innermost
// cause is a FrameQueueTimedOut means the screen was idle: call again. Any other failure is
// the back-end's own (see its selector) and the loop decides.

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/base/error.hpp"

namespace brimvale::capture {

// One captured picture of the screen, owned by whoever holds it.
struct CapturedFrame {
  // Pixels, 4 bytes each in the order blue, green, red, alpha, row after row.
  std::vector<std::uint8_t> data;
  // Bytes from the start of one row to the start of the next: width * 4 or more. Step rows
  // with it, never with width * 4.
  std::uint64_t stride = 0;
  std::uint32_t width = 0;   // pixels per row
  std::uint32_t height = 0;  // rows
};

class Capture {
 public:
  virtual ~Capture() = default;
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Begins capturing. Starting a started back-end does nothing. Throws brimvale::Error when
  // the back-end cannot start; it then stays not started and may be discarded.
  virtual void start() = 0;

  // Waits for and returns the next frame. Throws brimvale::Error: before `start` or after
  // `stop` at once ("... not started — call start() first"); otherwise as the file comment
  // says (idle, dead, or the back-end's own failure).
  virtual CapturedFrame next_frame() = 0;

  // Stops capturing; a thread-based back-end joins its thread. The destructor runs it too.
  // Does not throw for the X back-ends; the shared-section reader releases nothing here.
  virtual void stop() = 0;
};

// Innermost cause of a thread-based back-end's `next_frame` when no frame came in its window.
inline constexpr std::string_view kFrameQueueTimedOutText = "timed out waiting on channel";
// Innermost cause when the capture thread has ended and every queued frame was taken.
inline constexpr std::string_view kFrameQueueClosedText = "channel is empty and sending half is closed";

class FrameQueueTimedOut : public Error {
 public:
  FrameQueueTimedOut() : Error(std::string(kFrameQueueTimedOutText)) {}
};

class FrameQueueClosed : public Error {
 public:
  FrameQueueClosed() : Error(std::string(kFrameQueueClosedText)) {}
};

// Whether a `next_frame` failure means the back-end is dead: the text of its innermost cause
// contains "closed".
bool capture_is_dead(const std::exception& e);
bool capture_is_dead(const std::exception_ptr& e);

// The outcome of the shared-memory capture probe that the selectors run before choosing
// that back-end.
struct DdaProbeError {
  enum class Kind { AccessDenied, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other: what failed

  // "DDA: E_ACCESSDENIED (no logged-in user?)" or "DDA: <text>".
  std::string display() const;
  bool operator==(const DdaProbeError&) const = default;
};

// Nearest-neighbour resize of a BGRA picture into a tightly packed buffer of
// target_width * 4 * target_height bytes. Source row for output row i is
// i * source_height / target_height (rounded down), likewise for columns; pixels are copied
// unchanged. Throws brimvale::Error when `source` is shorter than
// source_stride * (source_height - 1) + source_width * 4 or the stride is below
// source_width * 4. Pure; any thread.
std::vector<std::uint8_t> scale_bgra_nearest(std::span<const std::uint8_t> source, std::uint32_t source_width,
                                             std::uint32_t source_height, std::uint64_t source_stride,
                                             std::uint32_t target_width, std::uint32_t target_height);

}  // namespace brimvale::capture
