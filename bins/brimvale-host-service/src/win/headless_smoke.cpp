#include "win/headless_smoke.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <memory>
#include <system_error>
#include <thread>
#include <variant>

#include "brimvale/base/error.hpp"
#include "brimvale/base/owned_thread.hpp"
#include "brimvale/capture/idd_probe.hpp"
#include "brimvale/logging/logging.hpp"
#include "win/service_body.hpp"
#include "win/session/headless_capture_source.hpp"

namespace brimvale::host_service::win {
namespace {

constexpr const char* kSmokeThreadName = "g2.2a-smoke";

std::string full_error(const std::exception& e) { return describe(e); }

void smoke_tally(SmokeStats& stats, const std::vector<media::EncodedPacket>& packets) {
  for (const auto& p : packets) {
    stats.packets.fetch_add(1);
    stats.bytes.fetch_add(p.data.size());
    if (p.keyframe) stats.keyframes.fetch_add(1);
  }
}

void smoke_log_section(std::string_view message, const capture::IddNames& names) {
  try {
    const auto probe = capture::idd_section_present(names);
    if (const auto* header = std::get_if<capture::IddSectionHeader>(&probe)) {
      BV_LOG_INFO(kShellLogTarget, message, log::field("producer_pid", header->producer_pid),
                  log::field("producer_seq", header->producer_seq));
    }
  } catch (const std::exception&) {
    // only a report
  }
}

// A setup failure: the error's full form is the verdict's input; the worker ends.
void smoke_setup_failed(SmokeStats& stats, const std::exception& e) {
  std::lock_guard lock(stats.mutex);
  stats.error = full_error(e);
}

// Says when the worker is done, whichever way.
struct SmokeWorkerEnd {
  ~SmokeWorkerEnd() { BV_LOG_DEBUG(kShellLogTarget, "smoke worker ended"); }
};

void smoke_worker(std::shared_ptr<SmokeStats> stats, HeadlessSmokeOptions options) {
  const SmokeWorkerEnd end_line;
  std::unique_ptr<capture::Capture> capture;
  std::optional<media::H264Encoder> encoder;
  try {
    try {
      capture = capture::make_idd_capture(options.capture);
    } catch (...) {
      rethrow_with_context("open IDD shared section");
    }
    if (!capture) throw Error("IDD shared section not present — driver not installed or WUDFHost not running");
    smoke_log_section("IDD shared section opened — pre-run state", options.capture.idd);
    try {
      capture->start();  // places the indirect display first (the context's start hook)
    } catch (...) {
      rethrow_with_context("start capture");
    }
    capture::CapturedFrame frame;
    try {
      frame = capture->next_frame();
    } catch (...) {
      rethrow_with_context("first capture frame");
    }
    {
      std::lock_guard lock(stats->mutex);
      stats->width = frame.width;
      stats->height = frame.height;
    }
    BV_LOG_INFO(kShellLogTarget, "first frame received", log::field("width", frame.width),
                log::field("height", frame.height), log::display("format", "BGRA"));
    try {
      encoder.emplace(media::open_h264_encoder(frame.width, frame.height, kSmokeFps, kSmokeBitrateKbps));
    } catch (...) {
      rethrow_with_context("create encoder");
    }
    {
      std::lock_guard lock(stats->mutex);
      stats->backend = encoder->backend();
    }
    BV_LOG_INFO(kShellLogTarget, "encoder ready", log::field("backend", encoder->backend()));
    stats->frames.fetch_add(1);
    try {
      smoke_tally(*stats, options.encode(*encoder, frame.data, frame.stride));
    } catch (...) {
      rethrow_with_context("encode first frame");
    }
  } catch (const std::exception& e) {
    smoke_setup_failed(*stats, e);
    return;
  }

  while (!stats->stop.load()) {
    capture::CapturedFrame frame;
    try {
      frame = capture->next_frame();
    } catch (const std::exception& e) {
      BV_LOG_WARN(kShellLogTarget, "next_frame failed; stopping smoke run", log::error_field("error", e));
      break;
    }
    stats->frames.fetch_add(1);
    try {
      smoke_tally(*stats, options.encode(*encoder, frame.data, frame.stride));
    } catch (const std::exception& e) {
      BV_LOG_WARN(kShellLogTarget, "encode failed; stopping smoke run", log::error_field("error", e));
      break;
    }
  }
  try {
    smoke_tally(*stats, encoder->flush());
  } catch (const std::exception& e) {
    BV_LOG_WARN(kShellLogTarget, "encoder flush failed", log::error_field("error", e));
  }
  smoke_log_section("IDD shared section — post-run state", options.capture.idd);
}

}  // namespace

HeadlessSmokeOptions machine_headless_smoke_options(const platform::Host& host) {
  HeadlessSmokeOptions options;
  options.capture = session::service_capture_context(host);
  options.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  options.encode = [](media::H264Encoder& encoder, std::span<const std::uint8_t> data, std::size_t stride) {
    return encoder.encode_bgra(data, stride);
  };
  return options;
}

void run_headless_smoke(std::uint64_t smoke_secs, const HeadlessSmokeOptions& options) {
  BV_LOG_INFO(kShellLogTarget, "G2.2a smoke: opening IDD capture + encoder", log::field("duration_secs", smoke_secs));
  auto stats = std::make_shared<SmokeStats>();
  const auto started = std::chrono::steady_clock::now();
  OwnedThread worker;
  try {
    worker = OwnedThread([stats, options] {
      ::pthread_setname_np(::pthread_self(), kSmokeThreadName);
      smoke_worker(stats, options);
    });
  } catch (const std::system_error&) {
    rethrow_with_context("spawn smoke worker");
  }
  options.sleep(std::chrono::seconds(smoke_secs));
  stats->stop.store(true);
  options.sleep(kSmokeGrace);
  if (!worker.join_within(kSmokeJoinBound)) {
    BV_LOG_WARN(kShellLogTarget, "smoke worker didn't exit in 2s; abandoning");
  }

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  const double elapsed_secs = elapsed.count();
  const std::uint64_t frames = stats->frames.load();
  const std::uint64_t packets = stats->packets.load();
  const std::uint64_t bytes = stats->bytes.load();
  const std::uint64_t keyframes = stats->keyframes.load();
  std::string backend;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> error;
  {
    std::lock_guard lock(stats->mutex);
    backend = stats->backend;
    width = stats->width;
    height = stats->height;
    error = std::move(stats->error);
    stats->error.reset();
  }

  try {
    const auto probe = capture::idd_section_present(options.capture.idd);
    if (const auto* header = std::get_if<capture::IddSectionHeader>(&probe)) {
      BV_LOG_INFO(kShellLogTarget, "IDD shared header — main-thread probe", log::field("producer_pid", header->producer_pid),
                  log::field("producer_seq", header->producer_seq), log::field("width", header->width),
                  log::field("height", header->height));
    } else {
      BV_LOG_WARN(kShellLogTarget, "IDD shared section not present (driver not installed?)");
    }
  } catch (const std::exception& e) {
    BV_LOG_WARN(kShellLogTarget, "IDD shared header probe failed", log::error_field("error", e));
  }

  const double avg_fps = static_cast<double>(frames) / elapsed_secs;
  const double avg_kbps = static_cast<double>(bytes) * 8.0 / 1000.0 / elapsed_secs;
  BV_LOG_INFO(kShellLogTarget, "G2.2a smoke run complete", log::field("elapsed_secs", elapsed_secs),
              log::field("width", width), log::field("height", height), log::field("backend", backend),
              log::field("frames", frames), log::field("packets", packets), log::field("bytes", bytes),
              log::field("keyframes", keyframes), log::field("avg_fps", avg_fps), log::field("avg_kbps", avg_kbps));

  if (frames == 0 && error) throw Error(fmt::format("smoke setup failed before any frame: {}", *error));
  if (frames == 0) {
    throw Error(fmt::format(
        "smoke run produced 0 frames in {:.1f}s — IDD didn't deliver. Common causes: running from a session that can't "
        "see custom IDDs (RDP), or no active session compositing to the IDD (no logged-in user + IDD not yet promoted "
        "to primary). Check that idd-test --set-primary has run and that this process's session can see the IDD via "
        "EnumDisplayDevicesW",
        elapsed_secs));
  }
  if (error) BV_LOG_WARN(kShellLogTarget, "smoke worker reported a non-fatal error", log::display("error", *error));
  if (keyframes == 0) {
    BV_LOG_WARN(kShellLogTarget, "smoke run produced 0 keyframes; encoder GOP may exceed the smoke window");
  }
}

}  // namespace brimvale::host_service::win
