#pragma once
// What the service and its media module hand each other. The module exports one function,
// kMediaEntrySymbol, which returns its table of functions. Program and module come from one
// build, so C++ types cross as they are; exceptions never do: a function of the table catches
// whatever the module throws, returns false (or no encoder) and leaves the error's texts,
// outermost first, for the service to throw as its own Error. The table says the interface it
// was built for; the service refuses any other.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "win/heartbeat/encoder_report.hpp"
#include "win/media/media_module.hpp"

namespace brimvale::host_service::media {

inline constexpr const char* kMediaEntrySymbol = "brimvale_service_media_entry";
// Raised whenever the table or a type it passes changes.
inline constexpr std::uint32_t kMediaAbiVersion = 1;

// A failed call's texts, outermost first (as error_chain gives them).
using FailureTexts = std::vector<std::string>;

// What an opened encoder is.
struct EncoderShape {
  std::string backend;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Every function may be called from any thread; an encoder from one thread at a time.
struct MediaApi {
  std::uint32_t abi_version = 0;
  std::size_t table_size = 0;  // sizeof(MediaApi) as the module was built

  // The module's log lines go to `relay` (the program's logging) from now on.
  void (*relay_logs)(const log::Relay& relay) noexcept = nullptr;
  // MediaModule::collect_encoder_report.
  bool (*collect_encoder_report)(const platform::Registry& registry, const std::filesystem::path& sysfs_root,
                                 heartbeat::EncoderDiagnostics& report, FailureTexts& failure) noexcept = nullptr;
  // H264Encoder::open; nullptr when it failed. The encoder is the caller's to close.
  ModuleEncoder* (*open_h264_encoder)(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                      std::uint32_t bitrate_kbps, EncoderShape& shape,
                                      FailureTexts& failure) noexcept = nullptr;
  // H264Encoder::encode_bgra, the frame forced to an intra picture when `force_keyframe`.
  bool (*encode_bgra)(ModuleEncoder& encoder, std::span<const std::uint8_t> bgra, std::size_t stride,
                      bool force_keyframe, std::vector<EncodedPacket>& packets, FailureTexts& failure) noexcept = nullptr;
  // H264Encoder::flush.
  bool (*flush)(ModuleEncoder& encoder, std::vector<EncodedPacket>& packets, FailureTexts& failure) noexcept = nullptr;
  void (*close_encoder)(ModuleEncoder* encoder) noexcept = nullptr;
};

// The exported entry.
using MediaEntry = const MediaApi*() noexcept;

}  // namespace brimvale::host_service::media
