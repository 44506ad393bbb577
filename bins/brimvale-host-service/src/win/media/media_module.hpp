#pragma once
// The service's media code: the encoder report and the H.264 encoder of a headless session,
// the only parts of the service that need FFmpeg. They live in a module of their own
// (kMediaModuleFile, beside the program), loaded when first needed and unloaded when its last
// user lets go, so that the service at rest maps none of FFmpeg's libraries (nor the many
// libraries those pull in). A module that is missing, refused or from another build is an
// Error like any other: the report or the encoder fails, the service goes on.
//
// Failures inside the module come back as brimvale::Error with the module's texts, outermost
// context first. Every call blocks (loading, probing, encoding): call from a thread that may
// block, never from a runtime worker.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/base/bytes.hpp"
#include "brimvale/platform/loadable_module.hpp"
#include "win/heartbeat/encoder_report.hpp"

namespace brimvale::platform {
class Registry;
}

namespace brimvale::host_service::media {

// The module's file in the program's folder.
inline constexpr std::string_view kMediaModuleFile = "libbrimvale_service_media.so";

// One H.264 packet; the caller stamps its own time.
struct EncodedPacket {
  Bytes data;
  bool keyframe = false;  // the encoder marked it a key packet
};

struct MediaApi;       // the module's table of functions (media_abi.hpp)
struct ModuleEncoder;  // an encoder inside the module

// The loaded module: a cheap handle, copies share it; any thread.
class MediaModule {
 public:
  // Loads the module from the program's folder, or shares it when it is loaded. Throws Error
  // "load the media module" over the loader's refusal or failure, or over "the module was
  // built for interface {n}, the program for {m}".
  static MediaModule load();

  // This host's encoder report: every candidate encoder opened once as a test, and the display
  // adapters of `registry` (read only for the call) and of the kernel under `sysfs_root`.
  heartbeat::EncoderDiagnostics collect_encoder_report(const platform::Registry& registry,
                                                       const std::filesystem::path& sysfs_root) const;

 private:
  friend class H264Encoder;
  MediaModule(platform::LoadedModule module, const MediaApi* api) noexcept
      : module_(std::move(module)), api_(api) {}
  platform::LoadedModule module_;
  const MediaApi* api_;
};

// An H.264 encoder of BGRA frames inside the module, which it keeps loaded: the first of the
// codec's candidates that opens, with its low-latency settings. Move-only; owned by one thread
// at a time. After a failed encode or flush it must not be used again.
class H264Encoder {
 public:
  // Opens the encoder at width x height (lowered to even, or to multiples of 16 after a
  // retry), time base 1/fps, kbps x 1000 bits a second. Throws the last candidate's error
  // when none opens.
  static H264Encoder open(const MediaModule& module, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          std::uint32_t bitrate_kbps);
  H264Encoder(H264Encoder&&) noexcept = default;
  // Closes the encoder held (while its module is still held), then takes the other's.
  H264Encoder& operator=(H264Encoder&& other) noexcept;
  ~H264Encoder() = default;  // closes the encoder, then lets go of the module

  // The candidate that opened and the size it was opened at.
  const std::string& backend() const noexcept { return backend_; }
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }

  // When set, the next encode_bgra submits its frame as an intra picture and clears the flag,
  // even when that call then fails or releases no packet.
  void set_force_keyframe(bool value) noexcept { force_keyframe_ = value; }
  bool force_keyframe() const noexcept { return force_keyframe_; }

  // Encodes one frame of rows of `stride` bytes (the top-left width() x height() pixels are
  // used) and returns the packets the encoder released for it, in order, possibly none.
  // Refuses a stride below width() x 4 or an input too short, reading nothing outside `bgra`.
  std::vector<EncodedPacket> encode_bgra(std::span<const std::uint8_t> bgra, std::size_t stride);
  // Ends the stream and returns the packets the encoder still held.
  std::vector<EncodedPacket> flush();

 private:
  struct Close {
    void (*close)(ModuleEncoder*) noexcept = nullptr;
    void operator()(ModuleEncoder* encoder) const noexcept;
  };
  H264Encoder(MediaModule module, ModuleEncoder* encoder, std::string backend, std::uint32_t width,
              std::uint32_t height) noexcept;

  MediaModule module_;  // declared first: let go of only after the encoder is closed
  std::unique_ptr<ModuleEncoder, Close> encoder_;
  std::string backend_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool force_keyframe_ = false;
};

// The module's error as the program's own: Error with `texts` as its chain, outermost first
// (as error_chain gives them); "the media module failed without saying why" when there are none.
[[noreturn]] void throw_failure(const std::vector<std::string>& texts);

// Loads the module and opens an encoder in it (H264Encoder::open).
H264Encoder open_h264_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              std::uint32_t bitrate_kbps);

}  // namespace brimvale::host_service::media
