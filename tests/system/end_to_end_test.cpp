// The first whole session: the desk app asks for a code-mode session over the ui socket, a
// viewer pairs through a relay on loopback, sees the screen, moves the pointer and types, and
// leaves; the real service and capture agent do the rest, on a private Xvfb.

#include <gtest/gtest.h>

#include <regex>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/e2e/end_to_end.hpp"
#include "brimvale/testing/e2e/video_sink.hpp"
#include "brimvale/testing/transport_settings.hpp"
#include "brimvale/testing/temp_dir.hpp"

#if !defined(BRIMVALE_HOST_SERVICE_BIN) || !defined(BRIMVALE_CAPTURE_AGENT_BIN) || !defined(BRIMVALE_INPUT_DISPATCHER_BIN)
#error "BRIMVALE_HOST_SERVICE_BIN, BRIMVALE_CAPTURE_AGENT_BIN and BRIMVALE_INPUT_DISPATCHER_BIN must name the programs under test"
#endif

namespace brimvale::testing::e2e {
namespace {

TEST(EndToEnd, AViewerPairsWatchesControlsTheHostAndLeaves) {
  TempDir out("brimvale-e2e-system");
  EndToEndOptions options;
  options.service_program = BRIMVALE_HOST_SERVICE_BIN;
  options.agent_program = BRIMVALE_CAPTURE_AGENT_BIN;
  options.input_dispatcher_program = BRIMVALE_INPUT_DISPATCHER_BIN;
  options.width = 1024;
  options.height = 768;
  options.watch = std::chrono::seconds(1);
  options.min_pictures = 10;
  options.first_picture_png = out / "first-frame.png";
  options.stream_mp4 = out / "stream.mp4";
  options.work_dir = out / "host";

  EndToEndReport r;
  try {
    r = run_end_to_end(options);
  } catch (const std::exception& e) {
    FAIL() << describe(e);
  }

  // The desk app saw the session through: the code the relay assigned, the viewer, and after
  // its leaving the slot re-armed with the same code.
  EXPECT_EQ(r.phases, (std::vector<std::string>{"connecting", "waiting", "paired", "reconnecting"}));
  EXPECT_EQ(r.code, "123456789");
  EXPECT_EQ(r.code_after_end, "123456789");

  // Video: every packet decodes; the first picture is the screen as drawn.
  EXPECT_GE(r.pictures_decoded, options.min_pictures);
  EXPECT_EQ(r.pictures_decoded, r.frames_received);
  EXPECT_EQ(r.first_picture.width, 1024);
  EXPECT_EQ(r.first_picture.height, 768);
  ASSERT_TRUE(r.first_picture_stamp.has_value()) << "the first picture carries no readable frame stamp";
  ASSERT_TRUE(r.first_picture_match.has_value());
  EXPECT_EQ(r.first_picture_match->mismatches, 0)
      << "worst channel off by " << r.first_picture_match->worst_channel << " in pattern frame "
      << *r.first_picture_stamp;
  EXPECT_FALSE(r.capture_to_viewer_ms.empty());

  // What the demo writes: the PNG is the first picture, the MP4 every packet received, from
  // the first keyframe on.
  const RgbPicture png = read_png(*options.first_picture_png);
  EXPECT_EQ(png.pixels, r.first_picture.pixels);
  const Mp4Summary mp4 = probe_mp4(*options.stream_mp4);
  EXPECT_EQ(mp4.width, 1024);
  EXPECT_EQ(mp4.height, 768);
  EXPECT_EQ(mp4.packets, r.frames_received);
  EXPECT_GE(mp4.keyframes, 1u);

  // Input: the X server has the pointer where the viewer put it, and the typed keys, by way
  // of the input dispatcher program (not the agent's fallback).
  EXPECT_NE(r.service_log.find("INFO brimvale_host_service::win::input: dispatcher up"), std::string::npos)
      << r.service_log;
  EXPECT_EQ(r.service_log.find("falling back to agent"), std::string::npos) << r.service_log;
  EXPECT_EQ(r.pointer_read_back, r.pointer_sent);
  EXPECT_EQ(r.keys_seen, r.typed);
  EXPECT_EQ(r.typed, "e2e");
  // After the first input (which started the dispatcher) the steady state: every later move
  // and press reached the X server and was timed from the viewer's send.
  EXPECT_GT(r.first_input_round_trip.count(), 0);
  EXPECT_EQ(r.pointer_latency_ms.size(), static_cast<std::size_t>(kSteadyPointerMoves));
  EXPECT_EQ(r.key_latency_ms.size(), static_cast<std::size_t>(kSteadyKeyPresses));
  for (const auto* figures : {&r.pointer_latency_ms, &r.key_latency_ms}) {
    for (const double ms : *figures) EXPECT_GT(ms, 0.0);
  }

  // The session's end as the host tells it: the relay connection closed with code 0, the
  // session ended normally, the agent left with exit code 0, and the service stopped cleanly.
  // Whichever side's close the relay passes on first, the code is 0.
  EXPECT_TRUE(std::regex_search(r.service_log, std::regex("INFO brimvale_host_engine: relay QUIC connection closed "
                                                          "reason=closed (locally|by peer): code 0")))
      << r.service_log;
  for (const char* line : {
           "INFO brimvale_host_service::win::session: session ended; awaiting next agent",
           "INFO brimvale_host_service::win::session: re-arming code-mode slot for retry-on-disconnect keep_code=true",
           "agent exited; will respawn",
           "exit_code=Some(0)",
           "INFO brimvale_host_service::win: clean exit",
       }) {
    EXPECT_NE(r.service_log.find(line), std::string::npos) << line << "\n" << r.service_log;
  }
  EXPECT_EQ(r.service_log.find("e2e-pairing-7"), std::string::npos) << "the pairing password reached the log";
  EXPECT_EQ(r.service_exit, 0);
}

// The session moves to a direct path that then goes silent: its packets simply stop, as after a
// Wi-Fi change, and neither side hears of it until the QUIC idle time-out. The frames the host
// sealed into the dead path and the input the viewer sent into it are lost with it; the session
// lives on over the relay only if the host re-sends what the path never acknowledged and passes
// over the viewer's lost input.
TEST(EndToEnd, ADirectPathThatGoesSilentLosesNeitherVideoNorInput) {
  // The viewer's side of the path times out as soon as the service's.
  ScopedTransportSettings short_idle(std::stoull(kSilentPathKeepAliveSecs), std::stoull(kSilentPathIdleSecs));
  TempDir out("brimvale-e2e-silent-path");
  EndToEndOptions options;
  options.service_program = BRIMVALE_HOST_SERVICE_BIN;
  options.agent_program = BRIMVALE_CAPTURE_AGENT_BIN;
  options.input_dispatcher_program = BRIMVALE_INPUT_DISPATCHER_BIN;
  options.width = 640;
  options.height = 480;
  options.watch = std::chrono::seconds(1);
  options.work_dir = out / "host";
  options.direct_path_goes_silent = true;

  EndToEndReport r;
  try {
    r = run_end_to_end(options);
  } catch (const std::exception& e) {
    FAIL() << describe(e);
  }

  // Video went over the direct path, then over the relay again, and every frame opened and decoded.
  EXPECT_TRUE(r.fell_back);
  EXPECT_GE(r.frames_on_direct, 10u);
  EXPECT_GE(r.frames_after_loss, 10u);
  EXPECT_EQ(r.pictures_decoded, r.frames_received);
  // Input moved the pointer over the direct path, and after the loss over the relay.
  EXPECT_EQ(r.direct_pointer_read_back, r.direct_pointer_sent);
  EXPECT_EQ(r.pointer_read_back, r.pointer_sent);
  EXPECT_EQ(r.keys_seen, r.typed);

  // The host noticed the silent path, re-sent what it never acknowledged, and passed over the
  // viewer's lost input with a warning naming how many.
  for (const std::string& line : {
           std::string("INFO brimvale_host_engine: P2P upgrade complete; subsequent frames on direct"),
           std::string("WARN brimvale_host_engine: direct input recv failed; falling back to relay"),
           std::string("WARN brimvale_host_engine: direct send failed; falling back to relay (one-shot)"),
           std::string("INFO brimvale_host_engine: relay_writer: resending frames the direct path did not acknowledge"),
           "WARN brimvale_host_engine: relay_reader: input frames lost with the direct path; resuming on relay skipped=" +
               std::to_string(kSilentPathLostInputs),
       }) {
    EXPECT_NE(r.service_log.find(line), std::string::npos) << line << "\n" << r.service_log;
  }
  EXPECT_EQ(r.service_exit, 0);
}

}  // namespace
}  // namespace brimvale::testing::e2e
