#include "win/session/fileop_pressure.hpp"

#include <algorithm>
#include <utility>

#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/file_stream.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;

namespace {

class FileOpPressureInterval final : public PressureTicks {
 public:
  FileOpPressureInterval(runtime::Clock clock, Clock::duration period)
      : clock_(std::move(clock)), period_(period), next_(clock_.now()) {}

  asio::awaitable<void> tick() override {
    co_await clock_.sleep_until(next_);
    // The next tick on the grid after now: whole periods the forwarder spent busy are dropped.
    const Clock::time_point at = clock_.now();
    next_ += period_;
    if (next_ <= at) next_ += ((at - next_) / period_ + 1) * period_;
  }

  Clock::time_point now() override { return clock_.now(); }

 private:
  runtime::Clock clock_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace

std::uint8_t pressure_level(std::size_t depth) {
  depth = std::min(depth, kPressureDepthCap);
  if (depth <= kPressureFloor) return 0;
  const float ramp = std::min(1.0f, static_cast<float>(depth - kPressureFloor) / static_cast<float>(kPressureSpan));
  const float level = std::clamp(ramp * 255.0f, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(level);
}

std::unique_ptr<PressureTicks> make_pressure_interval(runtime::Clock clock, std::chrono::steady_clock::duration period) {
  return std::make_unique<FileOpPressureInterval>(std::move(clock), period);
}

asio::awaitable<void> pressure_forwarder(VideoFanoutSender video_fanout, FileOpOutSender fileop_out,
                                         std::unique_ptr<PressureTicks> ticks) {
  if (!ticks) ticks = make_pressure_interval(runtime::Clock::steady());
  std::uint8_t last_level = 0;
  PressureTicks::Clock::time_point last_sent_at = ticks->now();
  for (;;) {
    co_await ticks->tick();
    // Nobody reads the stream any more: nothing this task could say would arrive.
    if (fileop_out.is_closed()) co_return;
    const std::size_t depth = std::min(kPressureDepthCap, video_fanout.backlog());
    const std::uint8_t level = pressure_level(depth);
    const PressureTicks::Clock::time_point now = ticks->now();
    const bool repeat_due = level != 0 && now - last_sent_at > kPressureRepeat;
    if (level == last_level && !repeat_due) continue;
    BV_LOG_DEBUG(kSessionLogTarget, "pressure update", log::field("depth", depth), log::field("level", level));
    if (!co_await fileop_out.send(proto::FileStreamServer(proto::file_stream_server::Pressure{level}))) co_return;
    last_level = level;
    last_sent_at = now;
  }
}

}  // namespace brimvale::host_service::win::session
