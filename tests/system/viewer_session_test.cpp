// What a viewer meets in a whole code-mode session: the real service and capture agent, the
// desk app's default request over the ui socket, a viewer through a relay on loopback, on a
// private Xvfb. Each test is one session with steps of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/platform/machine_identity.hpp"
#include "brimvale/testing/e2e/end_to_end.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xclip_user.hpp"

#if !defined(BRIMVALE_HOST_SERVICE_BIN) || !defined(BRIMVALE_CAPTURE_AGENT_BIN) || !defined(BRIMVALE_INPUT_DISPATCHER_BIN)
#error "BRIMVALE_HOST_SERVICE_BIN, BRIMVALE_CAPTURE_AGENT_BIN and BRIMVALE_INPUT_DISPATCHER_BIN must name the programs under test"
#endif

namespace brimvale::testing::e2e {
namespace {

namespace asio = boost::asio;

EndToEndOptions session_options(const TempDir& out) {
  EndToEndOptions options;
  options.service_program = BRIMVALE_HOST_SERVICE_BIN;
  options.agent_program = BRIMVALE_CAPTURE_AGENT_BIN;
  options.input_dispatcher_program = BRIMVALE_INPUT_DISPATCHER_BIN;
  options.width = 640;
  options.height = 480;
  options.watch = std::chrono::milliseconds(500);
  options.min_pictures = 5;
  options.work_dir = out / "host";
  return options;
}

EndToEndReport run_session(const EndToEndOptions& options) {
  try {
    return run_end_to_end(options);
  } catch (const std::exception& e) {
    ADD_FAILURE() << describe(e);
    throw;
  }
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The desk app's own request sets none of the policy switches: the host's clipboard then goes
// to the viewer, as the viewer's goes to the host. The relay hears the machine's name.
TEST(ViewerSession, TheDesksDefaultSessionCarriesTheHostClipboardAndTheMachineName) {
  TempDir out("brimvale-viewer-clipboard");
  EndToEndOptions options = session_options(out);
  const std::string copied = "host clipboard for the viewer";
  std::optional<std::string> received;
  options.probe = [&](SessionProbe& probe) -> asio::awaitable<void> {
    XclipUser user(probe.display());
    co_await probe.blocking([&] { user.copy_text(copied); });
    const ViewerFrame frame = co_await probe.wait_frame(
        [](const ViewerFrame& f) { return f.flags == host_engine::kVideoFlagClipboardText; },
        "wait for the host clipboard at the viewer");
    received = text_of(frame.payload);
    co_await probe.blocking([&] { user.drop(); });
  };
  const EndToEndReport r = run_session(options);
  EXPECT_EQ(received, copied);

  std::array<char, 256> host_name{};
  ASSERT_EQ(std::getenv("COMPUTERNAME"), nullptr) << "the run is to show a machine without COMPUTERNAME";
  ASSERT_EQ(::gethostname(host_name.data(), host_name.size() - 1), 0);
  ASSERT_TRUE(r.registration.has_value());
  EXPECT_EQ(r.registration->display_name, platform::netbios_name_from_host_name(host_name.data()))
      << "the service runs without COMPUTERNAME, as on every Linux machine";
  EXPECT_EQ(r.service_exit, 0);
}

// A viewer that pairs long after the capture agent started sees the screen as it is, not the
// pictures the agent made while nobody watched: its first picture is a keyframe drawn after it
// paired, and the host and encoder info come before it.
TEST(ViewerSession, AViewerPairingLateSeesTheScreenAsItIsNow) {
  TempDir out("brimvale-viewer-late");
  EndToEndOptions options = session_options(out);
  // Long enough for the agent to fill every queue between it and the service many times over.
  options.pair_after = std::chrono::seconds(8);
  const EndToEndReport r = run_session(options);

  ASSERT_TRUE(r.first_picture_drawn_after_pairing.has_value()) << "the first picture carries no readable stamp";
  // A fresh picture may show a pattern frame painted just before the pairing (one frame at 30
  // per second, with some slack); the agent's backlog is seconds old.
  EXPECT_GT(r.first_picture_drawn_after_pairing->count(), -150)
      << "the first picture was drawn " << -r.first_picture_drawn_after_pairing->count() << " ms before the viewer paired";

  std::optional<std::size_t> host_info, encoder_info, first_video;
  for (std::size_t i = 0; i < r.frames_seen.size(); ++i) {
    const std::uint32_t flags = r.frames_seen[i].flags;
    if (flags == host_engine::kVideoFlagHostInfo && !host_info) host_info = i;
    if (flags == host_engine::kVideoFlagEncoderInfo && !encoder_info) encoder_info = i;
    if ((flags & ~host_engine::kVideoFlagKeyframe) == 0 && !first_video) first_video = i;
  }
  ASSERT_TRUE(first_video.has_value());
  EXPECT_EQ(r.frames_seen[*first_video].flags, host_engine::kVideoFlagKeyframe) << "the first video frame is a delta";
  ASSERT_TRUE(host_info.has_value()) << "no host info reached the viewer";
  ASSERT_TRUE(encoder_info.has_value()) << "no encoder info reached the viewer";
  EXPECT_LT(*host_info, *first_video);
  EXPECT_LT(*encoder_info, *first_video);
  EXPECT_EQ(r.pictures_decoded, r.frames_received);
  EXPECT_EQ(r.service_exit, 0);
}

}  // namespace
}  // namespace brimvale::testing::e2e
