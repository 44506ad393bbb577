// Opus packets from a scripted source: priming silence, pts_us, one packet per call, the
// source's errors passed on unchanged, and what libopus decodes the packets to.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brimvale/audio/opus_packetizer.hpp"
#include "brimvale/base/error.hpp"
#include "tone.hpp"

namespace brimvale::audio {
namespace {

using testing::measure_tone;
using testing::OpusTestDecoder;
using testing::peak_of;
using testing::sine_frames;

// Hands out queued reads; an empty queue reads as nothing captured, an error throws.
class ScriptedSource final : public AudioSource {
 public:
  explicit ScriptedSource(std::shared_ptr<int> reads) : reads_(std::move(reads)) {}
  std::deque<std::vector<float>> script;
  std::optional<std::string> error;
  std::vector<float> read_samples() override {
    ++*reads_;
    if (error) throw Error(*error);
    if (script.empty()) return {};
    std::vector<float> next = std::move(script.front());
    script.pop_front();
    return next;
  }

 private:
  std::shared_ptr<int> reads_;
};

TEST(OpusPacketizer, PrimesWithTwoSilentPacketsThenEncodesTheSourceInTwentyMillisecondSteps) {
  auto reads = std::make_shared<int>(0);
  auto source = std::make_unique<ScriptedSource>(reads);
  // 100 ms of a 1 kHz tone at -6 dBFS in one read, then 10 ms, then nothing.
  const std::vector<float> tone = sine_frames(1'000, 0.5F, 48'000, 4'800 + 480, 2);
  source->script.emplace_back(tone.begin(), tone.begin() + 4'800 * 2);
  source->script.emplace_back(tone.begin() + 4'800 * 2, tone.end());
  OpusPacketizer packetizer(std::move(source));

  OpusTestDecoder decoder;
  std::vector<std::uint64_t> pts;
  std::vector<float> decoded_tone;
  std::vector<int> reads_after;
  for (int call = 0; call < 9; ++call) {
    std::optional<AudioPacket> packet = packetizer.next_packet();
    reads_after.push_back(*reads);
    if (!packet) {
      pts.push_back(~0ULL);
      continue;
    }
    EXPECT_LE(packet->encoded.size(), kOpusPacketMaxBytes);
    pts.push_back(packet->pts_us);
    const std::vector<float> pcm = decoder.decode(packet->encoded);
    EXPECT_EQ(pcm.size(), kOpusFrameValues);
    if (packet->pts_us < 40'000) {
      EXPECT_LT(peak_of(pcm), 1e-6F) << "priming packet at " << packet->pts_us << " is silence";
    } else {
      decoded_tone.insert(decoded_tone.end(), pcm.begin(), pcm.end());
    }
  }
  // Two priming packets without reading; five packets from the 100 ms read with one read;
  // then 10 ms is not enough for a packet, and a further empty read gives nothing either.
  EXPECT_EQ(pts, (std::vector<std::uint64_t>{0, 20'000, 40'000, 60'000, 80'000, 100'000, 120'000, ~0ULL, ~0ULL}));
  EXPECT_EQ(reads_after, (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 2, 3}));
  // The decoder's delay aside, the tone comes back at its frequency and level.
  const std::span<const float> settled(decoded_tone.data() + 960 * 2, decoded_tone.size() - 960 * 2);
  const auto stats = measure_tone(settled, 2, 0, 48'000);
  EXPECT_NEAR(stats.frequency_hz, 1'000.0, 5.0);
  EXPECT_NEAR(stats.peak_dbfs, -6.0, 1.0);
}

TEST(OpusPacketizer, KeepsTheRemainderForTheNextPacket) {
  auto reads = std::make_shared<int>(0);
  auto source = std::make_unique<ScriptedSource>(reads);
  // 15 ms, then 15 ms: the first packet needs both reads, the remainder waits for more.
  const std::vector<float> tone = sine_frames(1'000, 0.5F, 48'000, 1'440, 2);
  source->script.emplace_back(tone.begin(), tone.begin() + 720 * 2);
  source->script.emplace_back(tone.begin() + 720 * 2, tone.end());
  OpusPacketizer packetizer(std::move(source));
  ASSERT_TRUE(packetizer.next_packet());
  ASSERT_TRUE(packetizer.next_packet());
  EXPECT_FALSE(packetizer.next_packet());
  const auto packet = packetizer.next_packet();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->pts_us, 40'000U);
  EXPECT_FALSE(packetizer.next_packet()) << "480 frames left: not a packet yet";
  EXPECT_EQ(*reads, 3);
}

TEST(OpusPacketizer, PassesTheSourcesErrorOnUnchanged) {
  auto reads = std::make_shared<int>(0);
  auto source = std::make_unique<ScriptedSource>(reads);
  source->error = "default render endpoint changed";
  OpusPacketizer packetizer(std::move(source));
  ASSERT_TRUE(packetizer.next_packet());
  ASSERT_TRUE(packetizer.next_packet());
  try {
    (void)packetizer.next_packet();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "default render endpoint changed");
  }
}

}  // namespace
}  // namespace brimvale::audio
