#pragma once
// The pressure forwarder of the file-operation stream: ten times a second it measures how far
// the session's slowest viewer writer lags behind the video fan-out and tells the viewer, as
// FileStreamServer Pressure {level 0..255}, whenever the level changes, repeating a non-zero
// level about once a second while it lasts. The viewer hears nothing while the backlog stays at
// kPressureFloor or below, and the single drop to 0 when it clears.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brimvale/runtime/clock.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

inline constexpr std::chrono::milliseconds kPressureInterval{100};
// A backlog of at most this many items is level 0.
inline constexpr std::size_t kPressureFloor = 5;
// Divisor of the level ramp above the floor.
inline constexpr std::size_t kPressureSpan = 59;
// The backlog is capped to this; at the cap the level is 255.
inline constexpr std::size_t kPressureDepthCap = 64;
// An unchanged non-zero level is sent again once more than this has passed since the last one.
inline constexpr std::chrono::seconds kPressureRepeat{1};

// The level of a backlog of `depth` items: 0 up to the floor, then min(1, (depth - 5) / 59) *
// 255 in single precision, truncated (6 -> 4, 7 -> 8, 20 -> 64, 63 -> 250, 64 and above -> 255).
std::uint8_t pressure_level(std::size_t depth);

// When the forwarder wakes and what time it is. The forwarder owns its source and uses it from
// its own task only.
class PressureTicks {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PressureTicks() = default;
  // Waits for the next tick; the first comes at once. Cancellable.
  virtual boost::asio::awaitable<void> tick() = 0;
  // The current instant on this source's clock.
  virtual Clock::time_point now() = 0;
};

// A tick every `period` of `clock`, on the grid of the first tick; ticks missed while the
// forwarder was busy are skipped, not made up. The waits run on the forwarder's executor.
std::unique_ptr<PressureTicks> make_pressure_interval(runtime::Clock clock,
                                                      std::chrono::steady_clock::duration period = kPressureInterval);

// At each tick: depth = min(kPressureDepthCap, video_fanout's backlog), level =
// pressure_level(depth); sends when the level differs from the last one sent (0 at the start),
// or when it is not 0 and more than kPressureRepeat has passed since the last send (the start
// counts as one; exactly 1 s is not enough). Each send logs DEBUG "pressure update" (`depth`,
// `level`) and waits for room on fileop_out. Ends when fileop_out is found closed (at a send,
// or at a tick). `video_fanout` is only measured, never published on. `ticks` null: an interval
// of kPressureInterval on the steady clock. Cancellable at every wait.
boost::asio::awaitable<void> pressure_forwarder(VideoFanoutSender video_fanout, FileOpOutSender fileop_out,
                                                std::unique_ptr<PressureTicks> ticks = nullptr);

}  // namespace brimvale::host_service::win::session
