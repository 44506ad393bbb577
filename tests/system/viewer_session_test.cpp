// What a viewer meets in a whole code-mode session: the real service and capture agent, the
// desk app's default request over the ui socket, a viewer through a relay on loopback, on a
// private Xvfb. Each test is one session with steps of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/platform/input_blocking.hpp"
#include "brimvale/platform/machine_identity.hpp"
#include "brimvale/proto/host_control.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/testing/e2e/end_to_end.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xclip_user.hpp"
#include "brimvale/testing/test_files.hpp"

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
  // A fresh picture may show a pattern frame painted some time before the pairing: the painter
  // and the agent share a loaded machine, so the frame on the screen, or a keyframe already on
  // its way, can be most of a second old. A backlog left by a full pipe dates from the first
  // seconds of the wait, so the bound is a quarter of the wait, not a time the machine must keep.
  const auto oldest_fresh = -std::chrono::duration_cast<std::chrono::milliseconds>(options.pair_after / 4);
  EXPECT_GT(*r.first_picture_drawn_after_pairing, oldest_fresh)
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

// ---- local input blocking ----
//
// The fixture's own X clients (the pattern painter, the watcher) hold the Xvfb server all along:
// the server never resets its devices, as a real desktop would not.

// Whether every physical input device of the display is enabled (`enabled`) or disabled.
bool physical_devices_are(const std::string& display, bool enabled) {
  bool any = false;
  for (const auto& d : platform::x_input_devices(display)) {
    if (d.xtest) continue;
    any = true;
    if (d.enabled != enabled) return false;
  }
  return any;
}

std::string devices_text(const std::string& display) {
  std::string out;
  for (const auto& d : platform::x_input_devices(display)) {
    out += d.name + (d.enabled ? "=on " : "=off ");
  }
  return out;
}

// Waits until the physical devices are all enabled (or all disabled); false after `limit`.
asio::awaitable<bool> wait_devices(SessionProbe& probe, bool enabled, std::chrono::milliseconds limit) {
  bool reached = false;
  co_await probe.blocking([&] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(reached = physical_devices_are(probe.display(), enabled)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  co_return reached;
}

// Asks for input blocking on or off and returns the host's answer (the control result's JSON).
asio::awaitable<std::string> set_input_disabled(SessionProbe& probe, bool disabled) {
  co_return co_await send_host_control(probe, proto::HostControlCmd(proto::host_control::SetInputDisabled{disabled}),
                                       "set_input_disabled");
}

bool answered_ok(const std::string& result) { return result.find("\"error\":\"") == std::string::npos; }

// Blocks local input and waits for every physical device to be off; false, with the failure
// noted, when they are not.
asio::awaitable<bool> block_input(SessionProbe& probe, std::vector<std::string>& failures) {
  const std::string blocked = co_await set_input_disabled(probe, true);
  if (!answered_ok(blocked)) failures.push_back("block answered " + blocked);
  if (co_await wait_devices(probe, false, std::chrono::seconds(5))) co_return true;
  failures.push_back("not blocked: " + devices_text(probe.display()));
  co_return false;
}

// The agent that blocked local input is killed outright: input comes back at once all the same,
// and the next agent's unblock is true to its word.
TEST(ViewerSession, LocalInputComesBackWhenTheBlockingAgentIsKilled) {
  TempDir out("brimvale-viewer-block-kill");
  EndToEndOptions options = session_options(out);
  std::vector<std::string> failures;
  options.probe = [&](SessionProbe& probe) -> asio::awaitable<void> {
    if (!co_await block_input(probe, failures)) co_return;
    const pid_t agent = probe.agent_pid();
    ::kill(agent, SIGKILL);
    if (!co_await wait_devices(probe, true, std::chrono::seconds(5))) {
      failures.push_back("after kill -9 of the agent: " + devices_text(probe.display()));
    }
    // The next agent (the supervisor starts one; the session takes it) unblocks truthfully.
    co_await probe.blocking([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (probe.service_output().find("rotating agent within same relay session") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const std::string unblocked = co_await set_input_disabled(probe, false);
    if (!answered_ok(unblocked)) failures.push_back("unblock answered " + unblocked);
    if (!physical_devices_are(probe.display(), true)) {
      failures.push_back("after the new agent's unblock: " + devices_text(probe.display()));
    }
  };
  const EndToEndReport r = run_session(options);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << r.service_log;
}

// The processes whose command line holds `argument` (the agent's own program run as the watch
// that gives local input back).
std::vector<pid_t> processes_with_argument(const std::string& argument) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = brimvale::testing::file_text(entry.path() / "cmdline");
    if (cmdline.find(argument + '\0') != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A unit's stop signals every process of the service's cgroup, the watch that gives local input
// back among them, before the final kill: the watch lives through the stop's signals, and gives
// input back once the agent, hung until that kill, is gone.
TEST(ViewerSession, TheInputWatchOutlivesAStopsSignalsAndGivesInputBackAfterTheFinalKill) {
  TempDir out("brimvale-viewer-block-stop-signals");
  EndToEndOptions options = session_options(out);
  std::vector<std::string> failures;
  options.probe = [&](SessionProbe& probe) -> asio::awaitable<void> {
    if (!co_await block_input(probe, failures)) co_return;
    const pid_t agent = probe.agent_pid();
    const auto watches = processes_with_argument(std::string(platform::kInputRestoreWatchArg));
    if (watches.empty()) {
      failures.push_back("no input restore watch runs");
      co_return;
    }
    // The stop's signals, to every process but the hung agent; then the final kill.
    for (const pid_t watch : watches) {
      for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::kill(watch, sig);
    }
    ::kill(agent, SIGSTOP);
    if (!co_await wait_devices(probe, false, std::chrono::milliseconds(300))) {
      failures.push_back("input came back while the agent still held it");
    }
    ::kill(agent, SIGKILL);
    if (!co_await wait_devices(probe, true, std::chrono::seconds(5))) {
      failures.push_back("after the final kill of the agent: " + devices_text(probe.display()));
    }
  };
  const EndToEndReport r = run_session(options);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << r.service_log;
}

// The service is stopped while a viewer keeps local input blocked: the agent gets its chance to
// end cleanly, and local input is back once the service is gone.
TEST(ViewerSession, LocalInputComesBackWhenTheServiceStopsMidSession) {
  TempDir out("brimvale-viewer-block-stop");
  EndToEndOptions options = session_options(out);
  std::vector<std::string> failures;
  std::string display;
  options.probe = [&](SessionProbe& probe) -> asio::awaitable<void> {
    display = probe.display();
    if (!co_await block_input(probe, failures)) co_return;
    co_await probe.stop_service();
    if (!co_await wait_devices(probe, true, std::chrono::seconds(5))) {
      failures.push_back("after the service stopped: " + devices_text(probe.display()));
    }
  };
  const EndToEndReport r = run_session(options);
  EXPECT_TRUE(r.service_stopped_in_session);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << r.service_log;
  EXPECT_EQ(r.service_exit, 0);
}

}  // namespace
}  // namespace brimvale::testing::e2e
