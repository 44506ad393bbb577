#pragma once
// H.264 encoding of BGRA frames with FFmpeg: the first encoder of a fixed preference list that
// opens on this machine (three hardware encoders, then libx264), low-latency settings, key
// frames on request, and the probe that reports every candidate.
//
// An H264Encoder is owned by one thread at a time (the capture loop's encode thread); nothing
// here is shared, so nothing locks. Failures throw brimvale::Error with a context chain.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/base/bytes.hpp"

struct AVCodecContext;

namespace brimvale::codec {

// The encoders tried, in this order of preference; no other encoder is ever tried.
inline constexpr std::array<std::string_view, 4> kEncoderCandidates{"h264_nvenc", "h264_qsv", "h264_amf",
                                                                    "libx264"};
// What probe_encoder_candidates opens each candidate at.
inline constexpr std::uint32_t kProbeWidth = 1280;
inline constexpr std::uint32_t kProbeHeight = 720;
inline constexpr std::uint32_t kProbeFps = 30;
inline constexpr std::uint32_t kProbeBitrateKbps = 5000;
// Below this width or height no candidate is tried.
inline constexpr std::uint32_t kMinEncoderDimension = 16;

// libx264's threads: one per this many pixels of picture (full HD), at most kX264MaxThreads.
// Its slice threads split every frame and the frame is out only when the slowest slice is, so
// each further thread is one more that the scheduler can hold up; a full-HD frame is coded
// fastest, and most evenly, on the calling thread alone.
inline constexpr std::uint64_t kX264PixelsPerThread = 1920 * 1088;
inline constexpr std::uint32_t kX264MaxThreads = 4;

// How a fresh encoder codes its first picture. `Sharp`, for the first picture a viewer sees:
// libx264 may spend kSharpFirstPictureBudget times the stream's share of bits on it, and its
// rate control takes them back from the frames after it. At the stream's own share a detailed
// screen's first picture comes out blurred, and stays so while the screen is still. A hardware
// encoder codes it as any other.
enum class FirstPicture : std::uint8_t { AtStreamRate, Sharp };
inline constexpr int kSharpFirstPictureBudget = 4;

// The thread count libx264 is opened with for a width x height picture: at least 1.
std::uint32_t x264_thread_count(std::uint32_t width, std::uint32_t height) noexcept;

// True exactly for the three hardware candidates.
bool is_hardware_encoder(std::string_view name) noexcept;

// What the encoder is fed: NV12 for a hardware encoder, planar YUV 4:2:0 for libx264.
enum class InputPixelFormat : std::uint8_t { Nv12, Yuv420p };

// One H.264 packet; the caller stamps its own time.
struct EncodedPacket {
  Bytes data;
  bool keyframe = false;  // FFmpeg marked it a key packet
};

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const noexcept;
};
// An opened FFmpeg codec context, freed with avcodec_free_context.
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

// Opens the named encoder at width x height with the common settings (time base 1/fps, bit rate
// kbps x 1000, GOP 2 x fps, no B-frames) and the candidate's private options (a name outside
// the hardware candidates gets libx264's, and x264_thread_count threads), its first picture
// coded as `first` says. Throws "encoder {}
// not present in this ffmpeg build", "failed to create video encoder context", or "open_with {}"
// over FFmpeg's error text.
CodecContextPtr build_encoder_context(std::string_view name, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t fps, std::uint32_t bitrate_kbps,
                                      FirstPicture first = FirstPicture::AtStreamRate);

class H264Encoder {
 public:
  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();  // frees the codec context and the converter; packets still inside are lost

  // The candidate that opened.
  const std::string& backend() const noexcept;
  // The size it was opened at: even, or a multiple of 16 after a retry.
  std::uint32_t width() const noexcept;
  std::uint32_t height() const noexcept;
  InputPixelFormat input_format() const noexcept;
  // Presentation time of the next frame in 1/fps units: 0, 1, 2 ... whatever the caller's times.
  std::int64_t next_pts() const noexcept;

  // When set, the next encode_bgra submits its frame as an intra picture and clears the flag,
  // even when that call then fails or releases no packet.
  void set_force_keyframe(bool value) noexcept;
  bool force_keyframe() const noexcept;

  struct Core;

 private:
  friend H264Encoder open_h264_encoder(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, FirstPicture);
  friend std::vector<EncodedPacket> encode_bgra(H264Encoder&, std::span<const std::uint8_t>, std::size_t);
  friend std::vector<EncodedPacket> flush_encoder(H264Encoder&);
  explicit H264Encoder(std::unique_ptr<Core> core) noexcept;
  std::unique_ptr<Core> core_;
};

// Opens the first candidate (of those settle_encoder_candidates kept, once it has run) that
// initialises at the even size (width and height lowered to even), else at the size lowered
// to multiples of 16 when that differs; a width or height below 16 fails every candidate. Throws the last candidate's error when none opens, or
// "failed to build BGRA->encoder-input sws context" (no further candidate is tried then).
H264Encoder open_h264_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              std::uint32_t bitrate_kbps, FirstPicture first = FirstPicture::AtStreamRate);

// Encodes one BGRA frame: `bgra` holds rows of `stride` bytes; the top-left width() x height()
// pixels are used (a larger frame is cropped). Returns the packets the encoder released for it,
// in order, possibly none. Refuses a stride below width() x 4 and an input too short for
// height() rows, reading nothing outside `bgra`. After a failure the encoder must not be used.
std::vector<EncodedPacket> encode_bgra(H264Encoder& encoder, std::span<const std::uint8_t> bgra,
                                       std::size_t stride);

// Ends the stream and returns the packets the encoder still held.
std::vector<EncodedPacket> flush_encoder(H264Encoder& encoder);


// One candidate's result in the probe.
struct EncoderProbeRow {
  std::string backend;
  bool hardware = false;
  bool compiled_in = false;  // the FFmpeg build has an encoder of that name
  bool opened = false;       // a test open at 1280 x 720 succeeded
  std::string detail;        // "opened OK", "not compiled into this ffmpeg build", or the error chain
};

// One row per candidate, in candidate order; never fails. Opens and frees each context.
std::vector<EncoderProbeRow> probe_encoder_candidates();

// Tries every candidate once, as probe_encoder_candidates does, and from then on has
// open_h264_encoder try only the hardware candidates that opened, then libx264: run ahead of
// the first capture, it takes the hardware trials off the first picture's path. An open
// during the settling waits for it. Thread-safe; only the first call does anything.
void settle_encoder_candidates();

}  // namespace brimvale::codec
