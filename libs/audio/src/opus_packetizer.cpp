#include "brimvale/audio/opus_packetizer.hpp"

#include <array>
#include <string>
#include <utility>

#include <opus/opus.h>

#include "brimvale/base/error.hpp"

namespace brimvale::audio {

namespace {

std::string opus_text(const char* what, int code) { return std::string(what) + ": " + opus_strerror(code); }

}  // namespace

OpusPacketizer::OpusPacketizer(std::unique_ptr<AudioSource> source)
    : source_(std::move(source)), packet_(kOpusPacketMaxBytes, 0) {
  int error = OPUS_OK;
  encoder_ = opus_encoder_create(static_cast<opus_int32>(kOutputRate), kOutputChannels, OPUS_APPLICATION_AUDIO, &error);
  if (encoder_ == nullptr || error != OPUS_OK) {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
    throw Error(opus_text("opus encoder init", error));
  }
  error = opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(kOpusBitrate));
  if (error != OPUS_OK) {
    opus_encoder_destroy(encoder_);
    throw Error(opus_text("opus set_bitrate", error));
  }
  samples_.reserve(kSampleBufferInitialValues);
}

OpusPacketizer::~OpusPacketizer() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

std::optional<AudioPacket> OpusPacketizer::next_packet() {
  if (priming_packets_ < kPrimingPackets) {
    ++priming_packets_;
    static const std::array<float, kOpusFrameValues> kSilence{};
    return encode(kSilence.data());
  }
  if (samples_.size() - consumed_ < kOpusFrameValues) {
    // Buffered values move to the front only now, so each packet costs no shift.
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
    const std::vector<float> read = source_->read_samples();
    samples_.insert(samples_.end(), read.begin(), read.end());
    if (samples_.size() < kOpusFrameValues) return std::nullopt;
  }
  AudioPacket packet = encode(samples_.data() + consumed_);
  consumed_ += kOpusFrameValues;
  return packet;
}

AudioPacket OpusPacketizer::encode(const float* values) {
  const opus_int32 n = opus_encode_float(encoder_, values, static_cast<int>(kOpusFrameSamples), packet_.data(),
                                         static_cast<opus_int32>(kOpusPacketMaxBytes));
  if (n < 0) throw Error(opus_text("opus encode", n));
  AudioPacket packet;
  packet.pts_us = samples_encoded_ * 1'000'000U / kOutputRate;
  samples_encoded_ += kOpusFrameSamples;
  packet.encoded.assign(packet_.begin(), packet_.begin() + n);
  return packet;
}

}  // namespace brimvale::audio
