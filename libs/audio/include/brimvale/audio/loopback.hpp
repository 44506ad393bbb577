#pragma once
// Loopback capture of what the host plays, turned into one fixed stream: 32-bit float samples,
// two channels interleaved (left, right), 48,000 frames per second.
//
// LoopbackSource holds the capture logic (start on first read, the default-device check, the
// packet loop, conversion and the linear resampler) over a LoopbackEndpoint, which stands for
// the system's audio client: PulseAudio's monitor of the default sink (pulse_loopback.hpp), or a
// scripted endpoint in tests. A source is opened, read and destroyed on one thread (the agent's
// audio thread); nothing in it is shared or locked.
//
// Failures throw brimvale::Error whose text is the name of the step and whose cause is the
// endpoint's own error; the format errors and the device-change error carry only their text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/platform/clock.hpp"

namespace brimvale::audio {

// Log lines of the loopback carry this target.
inline constexpr std::string_view kAudioLogTarget = "brimvale_audio::win";

// The output stream's rate and channel count.
inline constexpr std::uint32_t kOutputRate = 48'000;
inline constexpr std::uint16_t kOutputChannels = 2;
// The endpoint's buffer: 100 ms.
inline constexpr std::chrono::milliseconds kLoopbackBuffer{100};
// The wait of a read that found nothing pending.
inline constexpr std::chrono::milliseconds kIdleReadWait{5};
// How often a read asks which output device is the default.
inline constexpr std::chrono::seconds kDeviceCheckInterval{1};

// Format tags of the mix format, as the system's wave format names them.
inline constexpr std::uint16_t kWaveFormatPcm = 0x0001;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 0x0003;
inline constexpr std::uint16_t kWaveFormatAlaw = 0x0006;
inline constexpr std::uint16_t kWaveFormatMulaw = 0x0007;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

// The endpoint's shared-mode format, used unchanged.
struct MixFormat {
  std::uint16_t tag = kWaveFormatPcm;
  std::uint16_t bits = 16;  // the container size of one sample
  // For kWaveFormatExtensible: whether the sub-format is IEEE float.
  bool float_subformat = false;
  std::uint16_t channels = 2;
  std::uint32_t rate = kOutputRate;
};

enum class SampleFormat : std::uint8_t {
  F32,  // 32-bit IEEE float, taken as stored
  I16,  // 16-bit signed little-endian PCM, times 2^-15
  I32,  // 32-bit signed little-endian PCM, times 2^-31
};

// The sample format of a mix format. Throws "unsupported audio sample format: float={} bits={}"
// or "unsupported audio format tag 0x{:x}".
SampleFormat classify_mix_format(const MixFormat& format);

// The mix format a PulseAudio sample format stands for, given by its name as libpulse writes it
// ("float32le", "s16le", ...): float32le is IEEE float 32; s16le, s32le, s24le and u8 are PCM of
// their width; alaw and ulaw are their own tags; every other format (big-endian, 24 bits in 32)
// is PCM 24, which the classification refuses.
MixFormat mix_format_of_pulse(std::string_view sample_format, std::uint16_t channels, std::uint32_t rate);

// What a source reads from: the system's audio client for one endpoint, opened already.
// Called only by the LoopbackSource that owns it, on its thread.
class LoopbackEndpoint {
 public:
  virtual ~LoopbackEndpoint() = default;

  // One pending packet: `frames` frames at `data`, or silence when `data` is null or `silent`.
  struct Packet {
    const std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    bool silent = false;
  };

  virtual MixFormat mix_format() const = 0;
  // The identifier of the opened endpoint; empty when it could not be read.
  virtual std::string device_id() const = 0;
  // Starts the stream. Throws Error("IAudioClient::Start", cause).
  virtual void start() = 0;
  // Stops a started stream; failures are ignored.
  virtual void stop() noexcept = 0;
  // Frames in the next packet, 0 when none is pending. Throws Error("GetNextPacketSize", cause).
  virtual std::uint32_t next_packet_size() = 0;
  // Takes the next packet. Throws Error("GetBuffer", cause).
  virtual Packet get_buffer() = 0;
  // Returns the packet taken last. Throws Error("ReleaseBuffer", cause).
  virtual void release_buffer(std::uint32_t frames) = 0;
  // The identifier of the current default output device; none when it cannot be read.
  virtual std::optional<std::string> current_default_device() noexcept = 0;
  // The idle wait of an empty read: at most `wait`, sooner when data arrives. An endpoint that
  // is told when data arrives (the PulseAudio stand-in) waits for it instead, at most one of its
  // fragments and a margin.
  virtual void idle_wait(std::chrono::milliseconds wait) = 0;
};

// A source of 48 kHz stereo float samples.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // The samples captured since the previous call, interleaved left, right; possibly empty,
  // always of even length. After a throw the source is not read again.
  virtual std::vector<float> read_samples() = 0;
};

// Linear interpolation from the source rate to 48 kHz with its state carried across packets:
// the first frame after construction yields nothing; output frame k lies at input position
// k x (source rate / 48,000) from that first frame. No filtering.
class LinearResampler {
 public:
  explicit LinearResampler(std::uint32_t source_rate);
  // Appends the output for `frames` (interleaved stereo) to `out`.
  void push(std::span<const float> frames, std::vector<float>& out);
  double position() const noexcept { return position_; }

 private:
  double step_;
  double position_ = 0.0;
  bool has_previous_ = false;
  float previous_[2] = {0.0F, 0.0F};
};

// The capture logic over one endpoint.
class LoopbackSource final : public AudioSource {
 public:
  // Classifies the endpoint's format (throwing the format errors), logs INFO "wasapi loopback
  // initialised (resampling to 48k stereo)" with channels, src_rate and device_id. `clock`
  // times the device check (null: the system clock).
  LoopbackSource(std::unique_ptr<LoopbackEndpoint> endpoint, std::shared_ptr<const platform::Clock> clock = nullptr);
  ~LoopbackSource() override;  // stops a started stream, then releases the endpoint

  // Starts the stream on the first call; once a second after the last device check, throws
  // "default render endpoint changed" (INFO "default render device changed; re-opening
  // loopback" with old and new) when the default output device is another one; then takes
  // every pending packet. Waits kIdleReadWait when nothing was pending at all.
  std::vector<float> read_samples() override;

 private:
  void convert_packet(const LoopbackEndpoint::Packet& packet, std::vector<float>& out);

  std::unique_ptr<LoopbackEndpoint> endpoint_;
  std::shared_ptr<const platform::Clock> clock_;
  std::string device_id_;
  std::uint16_t channels_;
  std::uint32_t source_rate_;
  std::uint32_t bytes_per_sample_;
  SampleFormat sample_format_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_device_check_;
  LinearResampler resampler_;
  std::vector<float> stereo_;  // one packet as stereo frames, reused
};

}  // namespace brimvale::audio
