#include "win/session/headless_capture_loop.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/channel_end.hpp"
#include "win/media/media_module.hpp"

namespace brimvale::host_service::win::session {
namespace {

constexpr std::uint32_t kHeadlessBitrateByLevel[3] = {1000, 2500, 5000};
constexpr const char* kCaptureThreadName = "gf-svc-capture";

// Publishes one agent event; false when nobody receives the fan-out any more.
bool publish_event(VideoFanoutSender& fanout, proto::AgentEvent event) {
  auto item = std::make_shared<const host_engine::ViewerOutbound>(host_engine::viewer_outbound::Agent{std::move(event)});
  return fanout.send(std::move(item)) != 0;
}

// The statistics of the first three bytes of every pixel.
void log_frame_stats(const capture::CapturedFrame& frame, std::uint64_t frame_idx) {
  std::uint8_t min_v = 255;
  std::uint8_t max_v = 0;
  std::uint64_t nonzero = 0;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* row = frame.data.data() + std::uint64_t{y} * frame.stride;
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      const std::uint8_t* px = row + std::uint64_t{x} * 4;
      min_v = std::min({min_v, px[0], px[1], px[2]});
      max_v = std::max({max_v, px[0], px[1], px[2]});
      if ((px[0] | px[1] | px[2]) != 0) ++nonzero;
    }
  }
  const std::uint64_t total = std::uint64_t{frame.width} * frame.height;
  const double pct = total == 0 ? std::numeric_limits<double>::quiet_NaN()
                                : 100.0 * static_cast<double>(nonzero) / static_cast<double>(total);
  BV_LOG_INFO(kSessionLogTarget, "headless capture frame stats", log::field("frame_idx", frame_idx),
              log::field("w", frame.width), log::field("h", frame.height), log::field("min_v", min_v),
              log::field("max_v", max_v), log::field("nonzero", nonzero), log::field("total", total),
              log::display("pct_nonzero", fmt::format("{:.2f}", pct)));
}

// The loop's body; returns normally at a quiet end, throws the error that ends it.
void run_headless_capture(VideoFanoutSender& fanout, HeadlessCaptureCells& cells, HeadlessCaptureSource& source) {
  std::unique_ptr<capture::Capture> backend;
  try {
    backend = source.make_capture();
  } catch (...) {
    rethrow_with_context("open capture");
  }
  try {
    backend->start();
  } catch (...) {
    rethrow_with_context("start capture");
  }
  if (!publish_event(fanout, source.detect_host_info())) return;

  std::optional<media::H264Encoder> encoder;
  std::uint32_t encoder_width = 0;   // the frame size the encoder was opened for
  std::uint32_t encoder_height = 0;
  std::uint8_t current_level = kHeadlessDefaultQuality;
  std::uint64_t frames = 0;
  std::uint64_t pts_us = 0;
  for (;;) {
    if (cells.stop.load()) return;
    capture::CapturedFrame frame;
    try {
      frame = backend->next_frame();
    } catch (...) {
      rethrow_with_context("next_frame");
    }
    if (frames % kHeadlessStatsEveryFrames == 0) log_frame_stats(frame, frames + 1);
    ++frames;

    const std::uint8_t level = headless_quality_level(cells.quality.load());
    if (level != current_level) {
      current_level = level;
      encoder.reset();
      cells.keyframe_request.store(true);
    }
    // An encoder keeps the size it was opened at: a frame of another size gets a new one,
    // starting with a keyframe, rather than being cut or padded to the old size.
    if (encoder && (frame.width != encoder_width || frame.height != encoder_height)) {
      encoder.reset();
      cells.keyframe_request.store(true);
    }
    if (!encoder) {
      const std::uint32_t bitrate = headless_bitrate_kbps(current_level);
      try {
        encoder.emplace(media::open_h264_encoder(frame.width, frame.height, kHeadlessEncoderFps, bitrate));
      } catch (...) {
        rethrow_with_context("create encoder");
      }
      encoder_width = frame.width;
      encoder_height = frame.height;
      BV_LOG_INFO(kSessionLogTarget, "headless encoder initialised", log::field("w", frame.width),
                  log::field("h", frame.height), log::field("quality", current_level),
                  log::field("bitrate_kbps", bitrate));
    }
    if (cells.keyframe_request.exchange(false)) encoder->set_force_keyframe(true);

    std::vector<media::EncodedPacket> packets;
    try {
      packets = encoder->encode_bgra(frame.data, frame.stride);
    } catch (...) {
      rethrow_with_context("encode");
    }
    for (auto& packet : packets) {
      proto::agent_event::Frame out{pts_us, packet.keyframe, std::move(packet.data)};
      if (!publish_event(fanout, proto::AgentEvent(std::move(out)))) return;
      pts_us += kHeadlessPtsStepUs;
    }
  }
}

}  // namespace

std::uint8_t headless_quality_level(std::uint8_t cell) noexcept { return cell <= 1 ? cell : 2; }

std::uint32_t headless_bitrate_kbps(std::uint8_t level) noexcept {
  return kHeadlessBitrateByLevel[headless_quality_level(level)];
}

void headless_capture_loop(VideoFanoutSender fanout, SharedCaptureCells cells, HeadlessCaptureSource source,
                           CaptureGaveUp gave_up) {
  std::exception_ptr failure;
  try {
    run_headless_capture(fanout, *cells, source);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kSessionLogTarget, "headless capture loop exited", log::error_field("error", e));
    failure = std::current_exception();
  }
  // Released before the session hears of it, like every end of the loop.
  runtime::done_sending(std::move(fanout));
  source = HeadlessCaptureSource{};
  if (failure && gave_up) gave_up(failure);
}

HeadlessCaptureThread& HeadlessCaptureThread::operator=(HeadlessCaptureThread&& other) noexcept {
  if (this != &other) {
    (void)stop();
    cells_ = std::move(other.cells_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

bool HeadlessCaptureThread::stop() noexcept {
  if (cells_) cells_->stop.store(true);
  if (thread_.join_within(kHeadlessCaptureJoinBound)) return true;
  BV_LOG_WARN(kSessionLogTarget, "headless capture thread didn't exit in 1s; abandoning");
  return false;
}

HeadlessCaptureThread spawn_headless_capture_thread(VideoFanoutSender fanout, SharedCaptureCells cells,
                                                    HeadlessCaptureSource source, CaptureGaveUp gave_up) {
  try {
    OwnedThread thread([fanout = std::move(fanout), cells, source = std::move(source),
                        gave_up = std::move(gave_up)]() mutable {
      ::pthread_setname_np(::pthread_self(), kCaptureThreadName);
      headless_capture_loop(std::move(fanout), std::move(cells), std::move(source), std::move(gave_up));
    });
    return HeadlessCaptureThread(std::move(cells), std::move(thread));
  } catch (const std::system_error&) {
    rethrow_with_context("spawn capture thread");
  }
}

}  // namespace brimvale::host_service::win::session
