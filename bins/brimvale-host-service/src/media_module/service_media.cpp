// The service's media module (libbrimvale_service_media.so): the encoder report and the H.264
// encoder of a headless session over the codec library, behind the table of media_abi.hpp.
// Everything FFmpeg needs is loaded with this module and leaves with it. No exception leaves
// it: each function of the table hands back the error's texts instead.

#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/codec/encoder_diagnostics.hpp"
#include "brimvale/codec/encoder_flush.hpp"
#include "brimvale/codec/h264_encoder.hpp"
#include "brimvale/logging/logging.hpp"
#include "win/media/media_abi.hpp"

namespace brimvale::host_service::media {

struct ModuleEncoder {
  codec::H264Encoder encoder;
};

namespace {

// Runs `work`; false, with the texts of what it threw, when it threw.
template <class Work>
bool guarded(FailureTexts& failure, Work&& work) noexcept {
  try {
    try {
      std::forward<Work>(work)();
      return true;
    } catch (const std::exception& e) {
      failure = error_chain(e);
    } catch (...) {
      failure = {"unknown error"};
    }
  } catch (...) {
    failure.clear();  // not even the texts could be kept (out of memory): the program says so
  }
  return false;
}

heartbeat::EncoderDiagnostics report_of(const codec::EncoderDiagnostics& report) {
  heartbeat::EncoderDiagnostics out;
  out.selected = report.selected;
  out.hardware = report.hardware;
  for (const auto& gpu : report.gpus) {
    out.gpus.push_back(heartbeat::GpuDriverInfo{gpu.name, gpu.driver_version, gpu.driver_date});
  }
  for (const auto& e : report.encoders) {
    out.encoders.push_back(heartbeat::EncoderStatus{e.name, e.hardware, e.present_in_build, e.opened, e.detail});
  }
  out.verdict = report.verdict;
  out.needs_attention = report.needs_attention;
  out.driver_hint = report.driver_hint;
  return out;
}

void append_packets(std::vector<codec::EncodedPacket> from, std::vector<EncodedPacket>& to) {
  to.reserve(to.size() + from.size());
  for (auto& packet : from) to.push_back(EncodedPacket{std::move(packet.data), packet.keyframe});
}

void relay_logs(const log::Relay& relay) noexcept { log::relay_to(relay); }

bool collect_encoder_report(const platform::Registry& registry, const std::filesystem::path& sysfs_root,
                            heartbeat::EncoderDiagnostics& report, FailureTexts& failure) noexcept {
  return guarded(failure, [&] { report = report_of(codec::collect_encoder_diagnostics({{}, &registry, sysfs_root})); });
}

ModuleEncoder* open_h264_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                 std::uint32_t bitrate_kbps, EncoderShape& shape, FailureTexts& failure) noexcept {
  ModuleEncoder* opened = nullptr;
  (void)guarded(failure, [&] {
    auto encoder = std::make_unique<ModuleEncoder>(ModuleEncoder{codec::open_h264_encoder(width, height, fps, bitrate_kbps)});
    shape = EncoderShape{encoder->encoder.backend(), encoder->encoder.width(), encoder->encoder.height()};
    opened = encoder.release();
  });
  return opened;
}

bool encode_bgra(ModuleEncoder& encoder, std::span<const std::uint8_t> bgra, std::size_t stride, bool force_keyframe,
                 std::vector<EncodedPacket>& packets, FailureTexts& failure) noexcept {
  if (force_keyframe) encoder.encoder.set_force_keyframe(true);
  return guarded(failure, [&] { append_packets(codec::encode_bgra(encoder.encoder, bgra, stride), packets); });
}

bool flush(ModuleEncoder& encoder, std::vector<EncodedPacket>& packets, FailureTexts& failure) noexcept {
  return guarded(failure, [&] { append_packets(codec::flush_encoder(encoder.encoder), packets); });
}

void close_encoder(ModuleEncoder* encoder) noexcept { delete encoder; }

constexpr MediaApi kTable{
    kMediaAbiVersion, sizeof(MediaApi), &relay_logs, &collect_encoder_report, &open_h264_encoder, &encode_bgra,
    &flush,           &close_encoder,
};

}  // namespace
}  // namespace brimvale::host_service::media

extern "C" __attribute__((visibility("default"))) const brimvale::host_service::media::MediaApi*
brimvale_service_media_entry() noexcept {
  return &brimvale::host_service::media::kTable;
}
