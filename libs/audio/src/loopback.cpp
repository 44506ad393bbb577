#include "brimvale/audio/loopback.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::audio {

namespace {

float read_f32(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float read_i16(const std::uint8_t* p) {
  const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
  return static_cast<float>(raw) * (1.0F / 32768.0F);
}

float read_i32(const std::uint8_t* p) {
  const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return static_cast<float>(static_cast<std::int32_t>(bits)) * (1.0F / 2147483648.0F);
}

}  // namespace

SampleFormat classify_mix_format(const MixFormat& format) {
  const bool known = format.tag == kWaveFormatPcm || format.tag == kWaveFormatIeeeFloat ||
                     format.tag == kWaveFormatExtensible;
  if (!known) throw Error(fmt::format("unsupported audio format tag 0x{:x}", format.tag));
  const bool is_float =
      format.tag == kWaveFormatIeeeFloat || (format.tag == kWaveFormatExtensible && format.float_subformat);
  if (is_float && format.bits == 32) return SampleFormat::F32;
  if (!is_float && format.bits == 16) return SampleFormat::I16;
  if (!is_float && format.bits == 32) return SampleFormat::I32;
  throw Error(fmt::format("unsupported audio sample format: float={} bits={}", is_float, format.bits));
}

MixFormat mix_format_of_pulse(std::string_view sample_format, std::uint16_t channels, std::uint32_t rate) {
  MixFormat f{.tag = kWaveFormatPcm, .bits = 24, .float_subformat = false, .channels = channels, .rate = rate};
  if (sample_format == "float32le") {
    f.tag = kWaveFormatIeeeFloat;
    f.bits = 32;
  } else if (sample_format == "s16le") {
    f.bits = 16;
  } else if (sample_format == "s32le") {
    f.bits = 32;
  } else if (sample_format == "s24le") {
    f.bits = 24;
  } else if (sample_format == "u8") {
    f.bits = 8;
  } else if (sample_format == "aLaw" || sample_format == "alaw") {
    f.tag = kWaveFormatAlaw;
    f.bits = 8;
  } else if (sample_format == "uLaw" || sample_format == "ulaw") {
    f.tag = kWaveFormatMulaw;
    f.bits = 8;
  }
  return f;
}

// ---- resampling ----

LinearResampler::LinearResampler(std::uint32_t source_rate)
    : step_(static_cast<double>(source_rate) / static_cast<double>(kOutputRate)) {}

void LinearResampler::push(std::span<const float> frames, std::vector<float>& out) {
  for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
    const float left = frames[i];
    const float right = frames[i + 1];
    if (has_previous_) {
      while (position_ < 1.0) {
        const auto t = static_cast<float>(position_);
        out.push_back(previous_[0] + (left - previous_[0]) * t);
        out.push_back(previous_[1] + (right - previous_[1]) * t);
        position_ += step_;
      }
      position_ -= 1.0;
    }
    previous_[0] = left;
    previous_[1] = right;
    has_previous_ = true;
  }
}

// ---- the source ----

LoopbackSource::LoopbackSource(std::unique_ptr<LoopbackEndpoint> endpoint, std::shared_ptr<const platform::Clock> clock)
    : endpoint_(std::move(endpoint)),
      clock_(clock ? std::move(clock) : std::make_shared<platform::SystemClock>()),
      device_id_(endpoint_->device_id()),
      channels_(endpoint_->mix_format().channels),
      source_rate_(endpoint_->mix_format().rate),
      bytes_per_sample_(endpoint_->mix_format().bits / 8U),
      sample_format_(classify_mix_format(endpoint_->mix_format())),
      last_device_check_(clock_->steady_now()),
      resampler_(source_rate_) {
  BV_LOG_INFO(kAudioLogTarget, "wasapi loopback initialised (resampling to 48k stereo)", log::field("channels", channels_),
              log::field("src_rate", source_rate_), log::field("device_id", device_id_));
}

LoopbackSource::~LoopbackSource() {
  if (started_) endpoint_->stop();
}

std::vector<float> LoopbackSource::read_samples() {
  if (!started_) {
    endpoint_->start();
    started_ = true;
  }

  if (!device_id_.empty()) {
    const auto now = clock_->steady_now();
    // A clock that reads earlier than the last check counts as no time passed.
    if (now >= last_device_check_ && now - last_device_check_ >= kDeviceCheckInterval) {
      last_device_check_ = now;
      const std::optional<std::string> current = endpoint_->current_default_device();
      if (current && *current != device_id_) {
        BV_LOG_INFO(kAudioLogTarget, "default render device changed; re-opening loopback",
                    log::field("old", device_id_), log::field("new", *current));
        throw Error("default render endpoint changed");
      }
    }
  }

  std::vector<float> out;
  bool took_packet = false;
  for (;;) {
    const std::uint32_t pending = endpoint_->next_packet_size();
    if (pending == 0) {
      if (!took_packet) endpoint_->idle_wait(kIdleReadWait);
      return out;
    }
    const LoopbackEndpoint::Packet packet = endpoint_->get_buffer();
    took_packet = true;
    convert_packet(packet, out);
    endpoint_->release_buffer(packet.frames);
  }
}

void LoopbackSource::convert_packet(const LoopbackEndpoint::Packet& packet, std::vector<float>& out) {
  std::vector<float>& stereo = source_rate_ == kOutputRate ? out : stereo_;
  if (&stereo == &stereo_) stereo_.clear();
  const std::size_t frames = packet.frames;
  if (packet.data == nullptr || packet.silent) {
    stereo.insert(stereo.end(), frames * 2, 0.0F);
  } else {
    const std::size_t frame_bytes = static_cast<std::size_t>(channels_) * bytes_per_sample_;
    const std::uint8_t* p = packet.data;
    stereo.reserve(stereo.size() + frames * 2);
    auto read = sample_format_ == SampleFormat::F32 ? read_f32 : sample_format_ == SampleFormat::I16 ? read_i16 : read_i32;
    for (std::size_t i = 0; i < frames; ++i, p += frame_bytes) {
      const float left = read(p);
      const float right = channels_ > 1 ? read(p + bytes_per_sample_) : left;
      stereo.push_back(left);
      stereo.push_back(right);
    }
  }
  if (&stereo == &stereo_) resampler_.push(stereo_, out);
}

}  // namespace brimvale::audio
