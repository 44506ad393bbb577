#include "brimvale/host_session/capture_loop.hpp"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/codec/bgra_scaler.hpp"
#include "brimvale/host_session/blackout_mask.hpp"
#include "brimvale/codec/h264_encoder.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clock.hpp"
#include "desktop_watch.hpp"

namespace brimvale::host_session {

namespace {

constexpr std::string_view kLoopTarget = "brimvale_host_session::capture_loop";

// A monitor id as a log field: the id quoted, or none.
log::Field monitor_field(std::string_view name, const std::optional<std::string>& monitor) {
  return monitor ? log::field(name, *monitor) : log::Field{name, "none"};
}

// What one frame left the loop to do.
enum class FrameOutcome { Continue, OutboundClosed };

class CaptureLoopRun {
 public:
  CaptureLoopRun(CaptureLoopContext& context, CaptureLoopOutputs& outputs, CaptureLoopPlatform& platform,
                 const platform::Clock& clock)
      : ctx_(context), out_(outputs), platform_(platform), clock_(clock) {}

  void run() {
    start();
    for (;;) {
      if (ctx_.shutdown_flag.load()) return;
      check_input_desktop();
      follow_selected_monitor();
      if (ctx_.paused.load()) {
        pull_and_discard();
        continue;
      }
      std::optional<capture::CapturedFrame> frame = pull();
      if (!frame) {
        // An idle screen brings no frame. A keyframe asked for meanwhile (a viewer just came)
        // is made from the last picture, which is still what the screen shows.
        if (!(last_frame_ && encoder_ && ctx_.keyframe_request.load())) continue;
        frame = std::move(last_frame_);
        last_frame_.reset();
      }
      consecutive_capture_errors_ = 0;
      if (process(*frame) == FrameOutcome::OutboundClosed) return;
      // Kept for the keyframe of an idle screen; an encoder recycled since (a new back-end, a
      // new monitor) is opened again only by a frame of its own.
      last_frame_ = std::move(*frame);
    }
  }

  ~CaptureLoopRun() {
    // An encoder still opening ahead (the loop ended before its first frame) is waited for,
    // and a desktop reading in progress; then scaler, encoder, then back-end, whatever way the
    // loop ends.
    encoder_ahead_ = {};
    desktop_watch_.reset();
    scaler_.reset();
    encoder_.reset();
    backend_.reset();
  }

 private:
  // Makes a back-end for the monitor and starts it; a failed start discards it.
  std::unique_ptr<capture::Capture> make_started(const std::optional<std::string>& monitor) {
    auto backend = platform_.make_capture(monitor);
    backend->start();
    return backend;
  }

  void publish_active_monitor_rect(const std::optional<std::string>& monitor) {
    ctx_.active_monitor_rect->set(platform_.monitor_rect(monitor));
  }

  void restart_stream() {
    encoder_.reset();
    unannounced_.reset();
    ctx_.keyframe_request.store(true);
  }

  void start() {
    current_monitor_ = ctx_.selected_monitor.get();
    // The rectangle first: the encoder opens at its size beside the rest of the start.
    publish_active_monitor_rect(current_monitor_);
    open_encoder_ahead();
    backend_ = platform_.make_capture(current_monitor_);
    // The scanner's first scan (a few X requests) runs beside the back-end's start and its
    // first read of the screen, and goes to the server before that read keeps it busy.
    try {
      platform_.start_blackout_scanner(ctx_.shutdown_flag, blackout_cache_);
    } catch (...) {
      rethrow_with_context("spawn blackout scanner thread");
    }
    backend_->start();
    backend_started_ = true;
    out_.send_active_monitor(current_monitor_);
    out_.send_event(platform_.detect_host_info());
    last_desktop_check_ = clock_.steady_now();
    platform_.capture_started();
  }

  // Opens the encoder at `output` for the current quality; it is logged and announced with the
  // first frame it encodes. Throws what the codec throws when no encoder opens.
  void open_encoder(const CaptureScale& output) {
    const std::uint32_t bitrate = bitrate_kbps_for_quality(last_quality_);
    encoder_.emplace(codec::open_h264_encoder(output.width, output.height, kEncoderFps, bitrate));
    unannounced_ = OpenedEncoder{output, bitrate};
  }

  // Logs and announces the encoder that is about to encode its first frame.
  void announce_encoder() {
    if (!unannounced_) return;
    const auto [output, bitrate] = *unannounced_;
    unannounced_.reset();
    const bool hardware = codec::is_hardware_encoder(encoder_->backend());
    BV_LOG_INFO(kLoopTarget, "encoder initialised", log::field("w", output.width), log::field("h", output.height),
                log::field("quality", last_quality_), log::field("bitrate_kbps", bitrate),
                log::field("backend", encoder_->backend()), log::field("hardware", hardware));
    out_.send_event(proto::EncoderInfo{encoder_->backend(), hardware});
  }

  // The back-end is still reading the first frame (a whole screen into fresh memory): the
  // encoder opens meanwhile on a thread of its own, at the size the published monitor
  // rectangle promises, instead of after it, and codes its first picture sharp
  // (first_picture_quality_bench): it is the one the viewer first sees. The first frame takes
  // it (collect_encoder_ahead); one of another size replaces it as any size change does. A
  // failure here is left to the first frame, which tries again and handles it.
  void open_encoder_ahead() {
    const std::optional<MonitorRect> rect = ctx_.active_monitor_rect->get();
    if (!rect || rect->width <= 0 || rect->height <= 0) return;
    const CaptureScale output = ctx_.capture_scale.get().value_or(
        CaptureScale{static_cast<std::uint32_t>(rect->width), static_cast<std::uint32_t>(rect->height)});
    last_quality_ = effective_quality(ctx_.quality.load());
    const std::uint32_t bitrate = bitrate_kbps_for_quality(last_quality_);
    try {
      encoder_ahead_ = std::async(std::launch::async, [output, bitrate] {
        codec::H264Encoder encoder =
            codec::open_h264_encoder(output.width, output.height, kEncoderFps, bitrate, codec::FirstPicture::Sharp);
        return EncoderAhead{std::move(encoder), OpenedEncoder{output, bitrate}};
      });
    } catch (const std::system_error& e) {
      BV_LOG_DEBUG(kLoopTarget, "encoder not opened ahead of the first frame", log::error_field("error", e));
    }
  }

  // The encoder opened ahead, once it is ready (waiting for it), as the loop's encoder: taken
  // by the first frame, before anything it does might recycle the encoder.
  void collect_encoder_ahead() {
    if (!encoder_ahead_.valid()) return;
    try {
      EncoderAhead ahead = encoder_ahead_.get();
      encoder_.emplace(std::move(ahead.encoder));
      unannounced_ = ahead.opened;
      last_output_size_ = ahead.opened.output;
    } catch (const std::exception& e) {
      BV_LOG_DEBUG(kLoopTarget, "encoder not opened ahead of the first frame", log::error_field("error", e));
    }
  }

  // Asks the watch for a reading every kDesktopCheckInterval and acts on each answer at the
  // first iteration after it lands; no frame waits for a reading.
  void check_input_desktop() {
    const auto now = clock_.steady_now();
    // A clock that reads earlier than the stamp counts as no time passed.
    if (now >= last_desktop_check_ && now - last_desktop_check_ >= kDesktopCheckInterval) {
      last_desktop_check_ = now;
      desktop_watch_->request();
    }
    const std::optional<bool> reading = desktop_watch_->take();
    if (!reading || *reading == last_secure_) return;
    const bool secure = *reading;

    BV_LOG_INFO(kLoopTarget,
                "active input desktop transition; switching capture backend (BitBlt on secure desktop, DDA otherwise)",
                log::field("secure", secure));
    backend_.reset();
    backend_started_ = false;
    try {
      std::unique_ptr<capture::Capture> next;
      if (secure) {
        next = platform_.make_secure_desktop_capture();
        next->start();
      } else {
        next = make_started(current_monitor_);
      }
      backend_ = std::move(next);
      backend_started_ = true;
      restart_stream();
      last_output_size_.reset();
      consecutive_capture_errors_ = 0;
      last_secure_ = secure;
      // The secure desktop is captured on the primary monitor: the cursor, the masking and the
      // viewer's pointer must measure against that one until the normal desktop comes back.
      const std::optional<std::string> shown = secure ? std::nullopt : current_monitor_;
      out_.send_active_monitor(shown);
      publish_active_monitor_rect(shown);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kLoopTarget, "backend switch on desktop transition failed; will retry", log::error_field("error", e),
                  log::field("secure", secure));
      // The next check sees the transition again (last_secure is unchanged) and retries.
      auto fallback = platform_.make_capture(current_monitor_);
      try {
        fallback->start();
        backend_started_ = true;
      } catch (const std::exception&) {
        backend_started_ = false;
      }
      backend_ = std::move(fallback);
    }
  }

  void follow_selected_monitor() {
    auto selected = ctx_.selected_monitor.get();
    if (selected == current_monitor_) return;
    BV_LOG_INFO(kLoopTarget, "switching capture to new monitor", monitor_field("old", current_monitor_),
                monitor_field("new", selected));
    backend_.reset();
    backend_started_ = false;
    current_monitor_ = std::move(selected);
    backend_ = make_started(current_monitor_);
    backend_started_ = true;
    restart_stream();
    out_.send_active_monitor(current_monitor_);
    publish_active_monitor_rect(current_monitor_);
    platform_.refresh_cursor_position();
    try {
      proto::MonitorList list = platform_.enumerate_monitors();
      bool matched = false;
      for (auto& monitor : list.monitors) {
        monitor.is_selected = current_monitor_ && monitor.id == *current_monitor_;
        matched = matched || monitor.is_selected;
      }
      if (!matched) {
        for (auto& monitor : list.monitors) monitor.is_selected = monitor.is_primary;
      }
      out_.send_event(proto::agent_event::MonitorsChanged{std::move(list)});
    } catch (const std::exception&) {
      // The viewer keeps its old list; the next switch sends a new one.
    }
  }

  void pull_and_discard() {
    try {
      backend_->next_frame();
    } catch (const std::exception&) {
    }
    platform_.sleep_for(kPausedPullInterval);
  }

  std::optional<capture::CapturedFrame> pull() {
    try {
      return backend_->next_frame();
    } catch (const std::exception& e) {
      if (!backend_started_) {
        // A fallback whose start failed answers at once; without a pause the loop would spin
        // until the next desktop check replaces it.
        BV_LOG_TRACE(kLoopTarget, "capture back-end not started; waiting for the next desktop check",
                     log::error_field("error", e));
        platform_.sleep_for(kDeadCaptureBackoff);
        return std::nullopt;
      }
      if (!capture::capture_is_dead(e)) {
        BV_LOG_TRACE(kLoopTarget, "DDA next_frame timeout (idle screen)");
        return std::nullopt;
      }
      ++consecutive_capture_errors_;
      BV_LOG_WARN(kLoopTarget, "capture thread died (channel disconnected); will rebuild", log::error_field("error", e),
                  log::field("consecutive_capture_errors", consecutive_capture_errors_));
      platform_.sleep_for(kDeadCaptureBackoff);
      if (consecutive_capture_errors_ >= kDeadCaptureErrorsBeforeRebuild) {
        BV_LOG_INFO(kLoopTarget, "rebuilding capture (selector will reprobe DDA / BitBlt)",
                    log::field("consecutive_capture_errors", consecutive_capture_errors_));
        rebuild();
      }
      return std::nullopt;
    }
  }

  void rebuild() {
    auto selected = ctx_.selected_monitor.get();
    if (selected != current_monitor_) {
      BV_LOG_INFO(kLoopTarget, "selected_monitor changed during error backoff; using new value for rebuild",
                  monitor_field("old", current_monitor_), monitor_field("new", selected));
      current_monitor_ = std::move(selected);
    }
    backend_.reset();
    backend_started_ = false;
    std::uint32_t attempts = 0;
    for (;;) {
      std::unique_ptr<capture::Capture> next;
      try {
        next = platform_.make_capture(current_monitor_);
      } catch (const std::exception& e) {
        ++attempts;
        BV_LOG_WARN(kLoopTarget, "make_capture failed during rebuild; retrying", log::error_field("error", e),
                    log::field("rebuild_attempts", attempts));
      }
      if (next) {
        try {
          next->start();
          backend_ = std::move(next);
          backend_started_ = true;
          break;
        } catch (const std::exception& e) {
          next.reset();
          ++attempts;
          BV_LOG_WARN(kLoopTarget, "capture.start() failed during rebuild; retrying", log::error_field("error", e),
                      log::field("rebuild_attempts", attempts));
        }
      }
      if (attempts >= kMaxRebuildAttempts) {
        throw Error(fmt::format("capture rebuild failed after {} attempts", attempts));
      }
      platform_.sleep_for(kRebuildBackoff);
    }
    restart_stream();
    last_output_size_.reset();
    consecutive_capture_errors_ = 0;
  }

  FrameOutcome process(capture::CapturedFrame& frame) {
    collect_encoder_ahead();
    const std::uint8_t quality = effective_quality(ctx_.quality.load());
    if (quality != last_quality_) {
      last_quality_ = quality;
      restart_stream();
    }

    if (!first_scan_awaited_) {
      // Masked by the first scan, or whole when it failed or never came.
      first_scan_awaited_ = true;
      blackout_cache_->wait_first_scan(kFirstScanWait);
    }
    mask_blackout_rects(frame.data, frame.stride, frame.width, frame.height, *blackout_cache_,
                        *ctx_.active_monitor_rect, clock_);

    const std::optional<CaptureScale> scale = ctx_.capture_scale.get();
    const CaptureScale output = scale.value_or(CaptureScale{frame.width, frame.height});
    if (last_output_size_ != output) {
      if (last_output_size_) {
        BV_LOG_INFO(kLoopTarget, "output dims changed; recycling encoder",
                    log::Field{"from", fmt::format("{}x{}", last_output_size_->width, last_output_size_->height)},
                    log::field("to_w", output.width), log::field("to_h", output.height));
        publish_active_monitor_rect(current_monitor_);
      }
      last_output_size_ = output;
      restart_stream();
    }

    if (!encoder_) {
      try {
        open_encoder(output);
      } catch (const std::exception& e) {
        BV_LOG_ERROR(kLoopTarget, "encoder rebuild FAILED; reverting capture_scale to native and continuing",
                     log::error_field("error", e), log::field("attempted_w", output.width),
                     log::field("attempted_h", output.height));
        ctx_.capture_scale.set(std::nullopt);
        last_output_size_.reset();
        ctx_.keyframe_request.store(true);
        platform_.sleep_for(kEncoderOpenFailureBackoff);
        return FrameOutcome::Continue;
      }
    }
    announce_encoder();

    if (ctx_.keyframe_request.exchange(false)) encoder_->set_force_keyframe(true);

    std::vector<codec::EncodedPacket> packets;
    try {
      if (!scale) {
        packets = codec::encode_bgra(*encoder_, frame.data, frame.stride);
      } else {
        std::optional<Bytes> scaled = scale_frame(frame, *scale);
        if (!scaled) return FrameOutcome::Continue;
        packets = codec::encode_bgra(*encoder_, *scaled, std::size_t{scale->width} * 4);
      }
    } catch (const std::exception& e) {
      BV_LOG_WARN(kLoopTarget, "encode_bgra failed; tearing down encoder for next-frame rebuild",
                  log::error_field("error", e));
      restart_stream();
      last_output_size_.reset();
      return FrameOutcome::Continue;
    }

    if (!packets.empty() && !first_frame_queued_) {
      platform_.before_first_frame();
      first_frame_queued_ = true;
    }
    for (auto& packet : packets) {
      if (!out_.send_event(proto::agent_event::Frame{pts_us_, packet.keyframe, std::move(packet.data)})) {
        BV_LOG_INFO(kLoopTarget, "outbound channel closed; capture stopping");
        return FrameOutcome::OutboundClosed;
      }
      pts_us_ += kPtsStepUs;
    }
    return FrameOutcome::Continue;
  }

  // The frame at the capture scale: Lanczos when the scaler can be had and works, else
  // nearest-neighbour. None when even that refuses the frame (it is dropped).
  std::optional<Bytes> scale_frame(const capture::CapturedFrame& frame, const CaptureScale& scale) {
    if (!scaler_ || scaler_->src_width() != frame.width || scaler_->src_height() != frame.height ||
        scaler_->dst_width() != scale.width || scaler_->dst_height() != scale.height) {
      scaler_.reset();
      try {
        scaler_.emplace(frame.width, frame.height, scale.width, scale.height);
      } catch (const std::exception& e) {
        BV_LOG_WARN(kLoopTarget, "BgraScaler init failed; using nearest-neighbour fallback",
                    log::error_field("error", e));
      }
    }
    if (scaler_) {
      try {
        return scaler_->scale(frame.data, frame.stride);
      } catch (const std::exception& e) {
        BV_LOG_WARN(kLoopTarget, "Lanczos scale failed; nearest-neighbour fallback for this frame",
                    log::error_field("error", e));
      }
    }
    try {
      return capture::scale_bgra_nearest(frame.data, frame.width, frame.height, frame.stride, scale.width,
                                         scale.height);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kLoopTarget, "frame cannot be scaled; dropped", log::error_field("error", e));
      return std::nullopt;
    }
  }

  CaptureLoopContext& ctx_;
  CaptureLoopOutputs& out_;
  CaptureLoopPlatform& platform_;
  const platform::Clock& clock_;

  // The private windows' rectangles: written by the scanner thread, read once per frame.
  std::shared_ptr<capture::BlackoutCache> blackout_cache_ = std::make_shared<capture::BlackoutCache>();
  std::unique_ptr<capture::Capture> backend_;
  // False only for a desktop-switch fallback whose start failed.
  bool backend_started_ = false;
  std::optional<std::string> current_monitor_;
  std::optional<codec::H264Encoder> encoder_;
  // What the open encoder was opened at, until its first frame: one opened ahead of the first
  // frame and replaced before it is neither logged nor announced.
  struct OpenedEncoder {
    CaptureScale output;
    std::uint32_t bitrate_kbps = 0;
  };
  std::optional<OpenedEncoder> unannounced_;
  struct EncoderAhead {
    codec::H264Encoder encoder;
    OpenedEncoder opened;
  };
  // Opening on its own thread until the first frame takes it; waited for when the loop ends
  // before that.
  std::future<EncoderAhead> encoder_ahead_;
  std::optional<codec::BgraScaler> scaler_;
  std::uint8_t last_quality_ = kQualityHigh;
  std::optional<CaptureScale> last_output_size_;
  std::uint32_t consecutive_capture_errors_ = 0;
  bool last_secure_ = false;
  std::chrono::steady_clock::time_point last_desktop_check_{};
  // Reads the input desktop on its own thread; ends (waiting for a reading) before the loop's
  // other parts.
  std::optional<DesktopWatch> desktop_watch_{std::in_place, [this] { return platform_.is_secure_input_desktop(); }};
  std::uint64_t pts_us_ = 0;
  bool first_frame_queued_ = false;
  bool first_scan_awaited_ = false;
  // The last picture encoded, taken from the back-end without a copy.
  std::optional<capture::CapturedFrame> last_frame_;
};

}  // namespace

std::uint8_t effective_quality(std::uint8_t quality) noexcept { return quality <= 1 ? quality : kQualityHigh; }

std::uint32_t bitrate_kbps_for_quality(std::uint8_t quality) noexcept {
  return kQualityBitrateKbps[effective_quality(quality)];
}

void run_capture_loop(CaptureLoopContext& context, CaptureLoopOutputs& outputs, CaptureLoopPlatform& platform,
                      const platform::Clock& clock) {
  CaptureLoopRun(context, outputs, platform, clock).run();
}

}  // namespace brimvale::host_session
