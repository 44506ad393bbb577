#include "win/media/media_module.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "win/media/media_abi.hpp"

namespace brimvale::host_service::media {
namespace {

const MediaApi& checked_table(const platform::LoadedModule& module) {
  const auto entry = reinterpret_cast<MediaEntry*>(module.symbol(kMediaEntrySymbol));
  const MediaApi* api = entry();
  if (api == nullptr || api->abi_version != kMediaAbiVersion || api->table_size != sizeof(MediaApi)) {
    throw Error(fmt::format("the module was built for interface {}, the program for {}",
                            api == nullptr ? 0 : api->abi_version, kMediaAbiVersion));
  }
  return *api;
}

}  // namespace

void throw_failure(const std::vector<std::string>& texts) {
  if (texts.empty()) throw Error("the media module failed without saying why");
  std::exception_ptr cause;
  for (auto text = texts.rbegin(); text + 1 != texts.rend(); ++text) cause = std::make_exception_ptr(Error(*text, cause));
  throw Error(texts.front(), cause);
}

MediaModule MediaModule::load() {
  try {
    platform::LoadedModule module = platform::load_trusted_module(kMediaModuleFile);
    const MediaApi& api = checked_table(module);
    api.relay_logs(log::relay_of_this_copy());
    return MediaModule(std::move(module), &api);
  } catch (...) {
    rethrow_with_context("load the media module");
  }
}

heartbeat::EncoderDiagnostics MediaModule::collect_encoder_report(const platform::Registry& registry,
                                                                  const std::filesystem::path& sysfs_root) const {
  heartbeat::EncoderDiagnostics report;
  FailureTexts failure;
  if (!api_->collect_encoder_report(registry, sysfs_root, report, failure)) throw_failure(failure);
  return report;
}

void H264Encoder::Close::operator()(ModuleEncoder* encoder) const noexcept { this->close(encoder); }

H264Encoder::H264Encoder(MediaModule module, ModuleEncoder* encoder, std::string backend, std::uint32_t width,
                         std::uint32_t height) noexcept
    : module_(std::move(module)),
      encoder_(encoder, Close{module_.api_->close_encoder}),
      backend_(std::move(backend)),
      width_(width),
      height_(height) {}

H264Encoder& H264Encoder::operator=(H264Encoder&& other) noexcept {
  if (this != &other) {
    encoder_.reset();
    module_ = std::move(other.module_);
    encoder_ = std::move(other.encoder_);
    backend_ = std::move(other.backend_);
    width_ = other.width_;
    height_ = other.height_;
    force_keyframe_ = other.force_keyframe_;
  }
  return *this;
}

H264Encoder H264Encoder::open(const MediaModule& module, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              std::uint32_t bitrate_kbps) {
  EncoderShape shape;
  FailureTexts failure;
  ModuleEncoder* encoder = module.api_->open_h264_encoder(width, height, fps, bitrate_kbps, shape, failure);
  if (encoder == nullptr) throw_failure(failure);
  return H264Encoder(module, encoder, std::move(shape.backend), shape.width, shape.height);
}

std::vector<EncodedPacket> H264Encoder::encode_bgra(std::span<const std::uint8_t> bgra, std::size_t stride) {
  std::vector<EncodedPacket> packets;
  FailureTexts failure;
  const bool keyframe = std::exchange(force_keyframe_, false);
  if (!module_.api_->encode_bgra(*encoder_, bgra, stride, keyframe, packets, failure)) throw_failure(failure);
  return packets;
}

std::vector<EncodedPacket> H264Encoder::flush() {
  std::vector<EncodedPacket> packets;
  FailureTexts failure;
  if (!module_.api_->flush(*encoder_, packets, failure)) throw_failure(failure);
  return packets;
}

H264Encoder open_h264_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              std::uint32_t bitrate_kbps) {
  return H264Encoder::open(MediaModule::load(), width, height, fps, bitrate_kbps);
}

}  // namespace brimvale::host_service::media
