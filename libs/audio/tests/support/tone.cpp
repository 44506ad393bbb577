#include "tone.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include <opus/opus.h>

namespace brimvale::audio::testing {

std::vector<float> sine_frames(double frequency_hz, float amplitude, std::uint32_t rate, std::size_t frames,
                               unsigned channels) {
  std::vector<float> out;
  out.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = 2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / rate;
    const auto v = static_cast<float>(amplitude * std::sin(phase));
    for (unsigned c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

OpusTestDecoder::OpusTestDecoder() {
  int error = OPUS_OK;
  decoder_ = opus_decoder_create(48'000, 2, &error);
  if (decoder_ == nullptr) throw std::runtime_error(std::string("opus_decoder_create: ") + opus_strerror(error));
}

OpusTestDecoder::~OpusTestDecoder() { opus_decoder_destroy(static_cast<OpusDecoder*>(decoder_)); }

std::vector<float> OpusTestDecoder::decode(std::span<const std::uint8_t> packet) {
  std::vector<float> out(5760 * 2);
  const int n = opus_decode_float(static_cast<OpusDecoder*>(decoder_), packet.empty() ? nullptr : packet.data(),
                                  static_cast<opus_int32>(packet.size()), out.data(), 5760, 0);
  if (n < 0) throw std::runtime_error(std::string("opus_decode_float: ") + opus_strerror(n));
  out.resize(static_cast<std::size_t>(n) * 2);
  return out;
}

ToneStats measure_tone(std::span<const float> samples, unsigned channels, unsigned channel, std::uint32_t rate) {
  ToneStats stats;
  const std::size_t frames = samples.size() / channels;
  if (frames < 2) return stats;
  double sum = 0;
  double first = -1;
  double last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = samples[i * channels + channel];
    sum += v * v;
    if (i == 0) continue;
    const double prev = samples[(i - 1) * channels + channel];
    if (prev < 0 && v >= 0) {  // rising crossings only: one per period
      const double t = static_cast<double>(i - 1) + (-prev) / (v - prev);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  stats.rms = std::sqrt(sum / static_cast<double>(frames));
  if (stats.rms > 0) stats.peak_dbfs = 20.0 * std::log10(stats.rms * std::numbers::sqrt2);
  if (crossings < 2 || !(last > first)) return stats;
  // The crossings give a first estimate, which noise in a quiet stretch can pull off; the peak
  // of the Hann-windowed spectrum within 40 Hz of it, in 0.1 Hz steps, is the answer.
  const double rough = static_cast<double>(crossings - 1) * rate / (last - first);
  double best = rough;
  double best_power = -1;
  for (double f = std::max(1.0, rough - 40.0); f <= rough + 40.0; f += 0.1) {
    const double w = 2.0 * std::numbers::pi * f / rate;
    const double cw = std::cos(w);
    const double sw = std::sin(w);
    double c = 1.0;
    double s = 0.0;
    double re = 0.0;
    double im = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
      const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(frames - 1));
      const double v = hann * samples[i * channels + channel];
      re += v * c;
      im -= v * s;
      const double next_c = c * cw - s * sw;
      s = s * cw + c * sw;
      c = next_c;
    }
    const double power = re * re + im * im;
    if (power > best_power) {
      best_power = power;
      best = f;
    }
  }
  stats.frequency_hz = best;
  return stats;
}

float peak_of(std::span<const float> samples) {
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  return peak;
}

}  // namespace brimvale::audio::testing
