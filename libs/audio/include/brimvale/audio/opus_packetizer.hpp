#pragma once
// Opus packets of 20 ms from an AudioSource: 48 kHz stereo at 96 kbit/s, two packets of silence
// first (they prime the viewer's decoder), then the source's samples. One packet per call, so a
// large read is worked off by later calls without reading the source again. Owned and called
// by one thread (the agent's audio thread); destroying it destroys the source.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "brimvale/audio/loopback.hpp"
#include "brimvale/base/bytes.hpp"

struct OpusEncoder;

namespace brimvale::audio {

inline constexpr std::int32_t kOpusBitrate = 96'000;
// One packet: 960 frames of two channels.
inline constexpr std::size_t kOpusFrameSamples = 960;
inline constexpr std::size_t kOpusFrameValues = kOpusFrameSamples * kOutputChannels;
inline constexpr std::size_t kOpusPacketMaxBytes = 4'000;
inline constexpr std::size_t kSampleBufferInitialValues = 7'680;
inline constexpr unsigned kPrimingPackets = 2;

struct AudioPacket {
  Bytes encoded;             // one Opus packet, possibly empty
  std::uint64_t pts_us = 0;  // microseconds of audio since the packetizer was made
};

class OpusPacketizer {
 public:
  // Throws "opus encoder init: {}" or "opus set_bitrate: {}" with libopus's error text; the
  // source is destroyed with the failed packetizer.
  explicit OpusPacketizer(std::unique_ptr<AudioSource> source);
  OpusPacketizer(const OpusPacketizer&) = delete;
  OpusPacketizer& operator=(const OpusPacketizer&) = delete;
  ~OpusPacketizer();

  // One packet, or none while fewer than 20 ms of samples are buffered. Throws the source's
  // error unchanged, or "opus encode: {}".
  std::optional<AudioPacket> next_packet();

 private:
  AudioPacket encode(const float* values);

  std::unique_ptr<AudioSource> source_;
  OpusEncoder* encoder_ = nullptr;
  std::vector<float> samples_;
  std::size_t consumed_ = 0;  // values at the front of samples_ already encoded
  std::vector<std::uint8_t> packet_;
  std::uint64_t samples_encoded_ = 0;
  unsigned priming_packets_ = 0;
};

}  // namespace brimvale::audio
