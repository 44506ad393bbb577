#pragma once
// Tones for the audio tests: making them, decoding Opus packets back to samples, and measuring
// a tone's frequency and level.

#include <cstdint>
#include <span>
#include <vector>

namespace brimvale::audio::testing {

// `frames` interleaved frames of `channels` equal sine samples, starting at phase 0.
std::vector<float> sine_frames(double frequency_hz, float amplitude, std::uint32_t rate, std::size_t frames,
                               unsigned channels);

// Decodes 48 kHz stereo Opus packets in order: interleaved stereo floats. Throws on a bad packet.
class OpusTestDecoder {
 public:
  OpusTestDecoder();
  ~OpusTestDecoder();
  OpusTestDecoder(const OpusTestDecoder&) = delete;
  OpusTestDecoder& operator=(const OpusTestDecoder&) = delete;
  std::vector<float> decode(std::span<const std::uint8_t> packet);

 private:
  void* decoder_;
};

struct ToneStats {
  double frequency_hz = 0;  // the spectrum's peak near the zero crossings' estimate
  double peak_dbfs = -200;  // sqrt(2) x RMS, in dB of full scale
  double rms = 0;
};

// Measures channel `channel` of interleaved `channels`-channel samples.
ToneStats measure_tone(std::span<const float> samples, unsigned channels, unsigned channel, std::uint32_t rate);

// The largest absolute sample.
float peak_of(std::span<const float> samples);

}  // namespace brimvale::audio::testing
