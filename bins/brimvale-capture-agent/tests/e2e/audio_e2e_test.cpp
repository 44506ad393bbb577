// The host's audio end to end: a tone played into the default sink of a PulseAudio server of
// the test's own is captured by the capture agent's daemon (the program's own host routines),
// sent on the audio pipe to the service's audio pipe server, carried by the relay session's
// audio fan-out and writer through the brokering relay, and decoded by the pairing viewer with
// libopus.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/testing/relay.hpp"
#include "file_path_rig.hpp"
#include "main/display_host.hpp"
#include "pulse_server.hpp"
#include "tone.hpp"

namespace brimvale::file_path_rig {
namespace {

using audio::testing::measure_tone;
using audio::testing::OpusTestDecoder;
using audio::testing::PulseServer;
using audio::testing::TonePlayer;

constexpr float kMinus6Dbfs = 0.5012F;  // -6 dBFS
// Packets of one second of audio, once the pipeline has settled.
constexpr std::size_t kMeasuredPackets = 50;
constexpr std::uint64_t kSettledFromPtsUs = 200'000;

TEST(AudioEndToEnd, AToneInTheDefaultSinkReachesTheViewerAtItsPitchAndLevel) {
  PulseServer pulse;
  pulse.add_null_sink("speakers", "float32le", 48'000, 2);
  pulse.set_default_sink("speakers");
  TonePlayer tone(pulse.address(), "speakers", 1'000, kMinus6Dbfs);

  FilePathRig rig("bv-audio-e2e");
  std::vector<float> decoded;
  testing::run_async([&]() -> boost::asio::awaitable<void> {
    RigOptions options;
    options.audio = true;  // the session's policy leaves audio unset: on
    options.agent_host = std::make_shared<capture_agent::DisplayHost>(
        capture_agent::DisplayHostOptions{.display = std::nullopt, .pulse_server = pulse.address()});
    co_await rig.open(std::move(options));

    testing::PairingViewer& viewer = rig.viewer();
    const testing::ViewerFrame wake = co_await viewer.read_audio_frame();
    EXPECT_EQ(wake.pts_us, 0U);
    EXPECT_EQ(wake.flags, host_engine::kVideoFlagAudio);
    EXPECT_TRUE(wake.payload.empty());

    OpusTestDecoder decoder;
    std::size_t measured = 0;
    std::uint64_t last_pts = 0;
    while (measured < kMeasuredPackets) {
      const testing::ViewerFrame frame = co_await viewer.read_audio_frame();
      EXPECT_EQ(frame.flags, host_engine::kVideoFlagAudio);
      if (measured > 0) EXPECT_GT(frame.pts_us, last_pts);
      last_pts = frame.pts_us;
      const std::vector<float> pcm = decoder.decode(frame.payload);
      if (frame.pts_us < kSettledFromPtsUs) continue;
      decoded.insert(decoded.end(), pcm.begin(), pcm.end());
      ++measured;
    }
    co_await rig.close();
  });

  ASSERT_EQ(decoded.size(), kMeasuredPackets * 960 * 2);
  for (unsigned channel : {0U, 1U}) {
    const auto stats = measure_tone(decoded, 2, channel, 48'000);
    EXPECT_NEAR(stats.frequency_hz, 1'000.0, 5.0) << "channel " << channel;
    EXPECT_NEAR(stats.peak_dbfs, -6.0, 3.0) << "channel " << channel;
  }
}

}  // namespace
}  // namespace brimvale::file_path_rig
