// The product as users run it: the real host service started as its unit starts it (the
// capture agent launched as the console user), and in broker mode (--use-capture-agent: the
// agent with the service's rights), on a real desktop (Debian's Xfce with the user's session
// bus, PulseAudio and light-locker, the session in its logind scope, the console session named
// as logind names one, not "1"), with a viewer through a relay on loopback. One session per mode.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/proto/host_control.hpp"
#include "brimvale/platform/sessions.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/testing/e2e/end_to_end.hpp"
#include "brimvale/testing/real_desktop.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"
#include "real_desktop_product.hpp"
#include "tone.hpp"

namespace brimvale::testing::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A tone the user plays: 440 Hz at -6 dBFS, 48 kHz stereo, 16-bit WAV, long enough for the run.
constexpr double kToneHz = 440.0;
void write_tone_wav(const std::filesystem::path& path, std::chrono::seconds length) {
  constexpr std::uint32_t kRate = 48'000;
  const std::uint32_t frames = kRate * static_cast<std::uint32_t>(length.count());
  std::string data;
  data.reserve(frames * 4);
  for (std::uint32_t n = 0; n < frames; ++n) {
    const double v = 0.5012 * std::sin(2.0 * std::numbers::pi * kToneHz * n / kRate);
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
    for (int c = 0; c < 2; ++c) {
      data.push_back(static_cast<char>(s & 0xFF));
      data.push_back(static_cast<char>((s >> 8) & 0xFF));
    }
  }
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  const auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  std::ofstream out(path, std::ios::binary);
  out << "RIFF" << u32(36 + static_cast<std::uint32_t>(data.size())) << "WAVE" << "fmt " << u32(16) << u16(1) << u16(2)
      << u32(kRate) << u32(kRate * 4) << u16(4) << u16(16) << "data" << u32(static_cast<std::uint32_t>(data.size()))
      << data;
}

// "Device Enabled" of an X input device, as xinput tells the session's user.
std::optional<bool> device_enabled(RealDesktop& desktop, const std::string& device) {
  const auto run = desktop.run_in_session({"xinput", "list-props", device});
  if (!run.ok()) return std::nullopt;
  const auto at = run.out.find("Device Enabled");
  if (at == std::string::npos) return std::nullopt;
  const auto value = run.out.find_first_of("01", run.out.find(':', at));
  if (value == std::string::npos) return std::nullopt;
  return run.out[value] == '1';
}

// Whether both of the display's physical devices (its keyboard and its pointer) are enabled
// (`enabled`) or both disabled, within `limit`.
bool devices_become(RealDesktop& desktop, bool enabled, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (device_enabled(desktop, "Xvfb mouse") == enabled && device_enabled(desktop, "Xvfb keyboard") == enabled) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Asks for input blocking on or off and returns the host's answer (the control result's JSON).
asio::awaitable<std::string> set_input_disabled(SessionProbe& probe, bool disabled) {
  co_return co_await send_host_control(probe, proto::HostControlCmd(proto::host_control::SetInputDisabled{disabled}),
                                       "set_input_disabled");
}

// A variable of a process's environment; none when it has none.
std::optional<std::string> environment_of(pid_t pid, const std::string& variable) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with(variable + "=")) return entry.substr(variable.size() + 1);
  }
  return std::nullopt;
}

// How far apart two pictures of the same screen are: the mean absolute difference of their
// channels over the rows [top, bottom).
double mean_difference(const RgbPicture& picture, const RgbImage& screen, int top, int bottom) {
  double sum = 0;
  std::size_t count = 0;
  for (int y = top; y < bottom && y < picture.height && y < screen.height; y += 2) {
    for (int x = 0; x < picture.width && x < screen.width; x += 2) {
      const std::uint32_t a = picture.rgb(x, y);
      const std::uint32_t b = screen.at(x, y);
      for (int shift : {0, 8, 16}) sum += std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
      count += 3;
    }
  }
  return count ? sum / static_cast<double>(count) : 255.0;
}

class RealDesktopSession : public ::testing::TestWithParam<ProductMode> {};

TEST_P(RealDesktopSession, TheViewerSeesHearsAndControlsTheUsersDesktop) {
  const ProductMode& mode = GetParam();
  if (const auto why = RealDesktop::unavailable_reason()) GTEST_SKIP() << *why;
  ProductDesktop run("brimvale-real-desktop");
  RealDesktop& desktop = run.desktop();
  const TempDir& out = run.out();

  const auto tone = desktop.home() / "tone.wav";
  write_tone_wav(tone, 30s);
  ASSERT_EQ(::chown(tone.c_str(), desktop.uid(), desktop.gid()), 0);

  std::vector<std::filesystem::path> service_output;  // the program's own output files
  EndToEndOptions options = desktop_product_options(desktop, mode.args, out / "host", service_output);

  const auto data = out / "host" / "data" / "Brimvale";
  std::vector<std::string> failures;
  std::string agent_account;
  std::optional<std::string> host_clipboard;
  std::string viewer_clipboard;
  std::vector<float> heard;
  std::optional<RgbImage> screen;
  options.probe = [&](SessionProbe& probe) -> asio::awaitable<void> {
    // The screen as the first picture showed it: nothing has changed it since.
    co_await probe.blocking([&] { screen = desktop.screenshot(); });
    // Who the agent runs as, and its log.
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(probe.agent_pid())).c_str(), &st) == 0) {
      agent_account = std::to_string(st.st_uid);
    }

    // A tone the user plays reaches the viewer, decoded, at its pitch.
    auto player = desktop.start_in_session({"paplay", tone.string()});
    co_await probe.viewer().accept_host_streams();
    audio::testing::OpusTestDecoder decoder;
    int packets = 0;
    float loudest = 0;
    // The stream carries what the sink played since the session began (silence, until the tone)
    // and the sink's own latency (about 2 s here): a bound of time, not of packets.
    const auto listen_until = std::chrono::steady_clock::now() + 20s;
    for (; std::chrono::steady_clock::now() < listen_until && heard.size() < 48'000 * 2; ++packets) {
      asio::steady_timer limit(co_await asio::this_coro::executor, listen_until);
      auto next = co_await (probe.viewer().read_audio_frame() || limit.async_wait(asio::use_awaitable));
      if (next.index() != 0) break;  // no audio at all: the bound, not the test's timeout, ends the wait
      const ViewerFrame frame = std::get<0>(std::move(next));
      if (frame.payload.empty()) continue;  // the host's wake frame
      const std::vector<float> pcm = decoder.decode(frame.payload);
      loudest = std::max(loudest, audio::testing::peak_of(pcm));
      // What the sink held before the tone, and the tone's first moments, are left out.
      if (audio::testing::peak_of(pcm) > 0.25F || !heard.empty()) heard.insert(heard.end(), pcm.begin(), pcm.end());
    }
    if (heard.empty()) {
      failures.push_back("no tone in " + std::to_string(packets) + " packets, the loudest " + std::to_string(loudest) +
                         "; paplay " + (player->running() ? "runs" : "ended") + ": " + player->out() + player->err());
    }
    player.reset();

    // Text copied on the host reaches the viewer; text the viewer sends is the host's to paste.
    const std::string local = "copied on the real desktop";
    co_await probe.blocking([&] {
      if (!desktop.run_in_session({"sh", "-c", "printf %s '" + local + "' | xclip -selection clipboard -i"}).ok()) {
        failures.push_back("xclip could not copy");
      }
    });
    const ViewerFrame copied = co_await probe.wait_frame(
        [&](const ViewerFrame& f) { return f.flags == host_engine::kVideoFlagClipboardText && text_of(f.payload) == local; },
        "wait for the host's clipboard at the viewer");
    host_clipboard = text_of(copied.payload);
    const std::string remote = "sent by the viewer";
    co_await probe.viewer().send_input(proto::InputEvent(proto::input_event::ClipboardText{remote}));
    co_await probe.blocking([&] {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline) {
        viewer_clipboard = desktop.run_in_session({"xclip", "-selection", "clipboard", "-o"}).out;
        if (viewer_clipboard == remote) break;
        std::this_thread::sleep_for(100ms);
      }
    });

    // Local input: both devices blocked while the viewer asks, and back after.
    const std::string blocked = co_await set_input_disabled(probe, true);
    if (blocked.find("\"error\":\"") != std::string::npos) failures.push_back("block answered " + blocked);
    bool devices_blocked = false;
    co_await probe.blocking([&] { devices_blocked = devices_become(desktop, false, 2s); });
    if (!devices_blocked) failures.push_back("local input not blocked when the block reported success");
    const std::string unblocked = co_await set_input_disabled(probe, false);
    if (unblocked.find("\"error\":\"") != std::string::npos) failures.push_back("unblock answered " + unblocked);
    bool devices_back = false;
    co_await probe.blocking([&] { devices_back = devices_become(desktop, true, 2s); });
    if (!devices_back) failures.push_back("local input not back after the unblock");

    // Settings panels open as the console user, in the session: on its bus, in its scope.
    for (const auto& opened : {std::pair{proto::SystemPanel::DisplaySettings, "xfce4-display-settings"},
                               std::pair{proto::SystemPanel::TaskbarSettings, "Panel Preferences"}}) {
      co_await probe.viewer().send_input(proto::InputEvent(
          proto::input_event::HostControl{proto::HostControlCmd(proto::host_control::OpenSystemPanel{opened.first})}));
      const std::string window = opened.second;
      bool shown = false;
      co_await probe.blocking([&] { shown = desktop.wait_for_window(window, 15s); });
      if (!shown) failures.push_back("no window " + window);
    }
    co_await probe.blocking([&] {
      const auto settings = desktop.session_process("xfce4-display-s");
      if (!settings) {
        std::string where;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          std::ifstream comm(entry.path() / "comm");
          std::string command;
          if (!std::getline(comm, command) || command != "xfce4-display-s") continue;
          where += " " + entry.path().filename().string() + ": " + brimvale::testing::file_text(entry.path() / "cgroup");
        }
        std::string listed;
        for (const pid_t pid : desktop.session_processes()) listed += " " + std::to_string(pid);
        failures.push_back("xfce4-display-settings is not in the session's scope;" + where + " listed:" + listed +
                           " in " + desktop.session_cgroup().string());
        return;
      }
      struct stat owner {};
      if (::stat(("/proc/" + std::to_string(*settings)).c_str(), &owner) != 0 || owner.st_uid != desktop.uid()) {
        failures.push_back("xfce4-display-settings does not run as the console user");
      }
      if (environment_of(*settings, "DBUS_SESSION_BUS_ADDRESS") != desktop.session_bus_address()) {
        failures.push_back("xfce4-display-settings is not on the session's bus");
      }
    });
  };

  // The agent's log, where its account writes it.
  const auto agent_log = mode.agent_as_user ? data / "user-logs" / desktop.user_name() / "brimvale-capture-agent.log"
                                            : data / "brimvale-capture-agent.log";
  const auto agent_text = [&] {
    try {
      return read_file(agent_log);
    } catch (const std::exception&) {
      return std::string();
    }
  };
  EndToEndReport r;
  try {
    r = run_end_to_end(options);
  } catch (const std::exception& e) {
    std::string agent_tail = agent_text();
    if (agent_tail.size() > 6000) agent_tail = "..." + agent_tail.substr(agent_tail.size() - 6000);
    FAIL() << describe(e) << "\n--- service's own output ---\n"
           << service_output_text(service_output) << "\n--- agent ---\n" << agent_tail << "\n--- session ---\n"
           << desktop.session_output_tail();
  }
  const std::string& log = r.service_log;
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

  // The agent was admitted at its first start, in the console session, and the viewer's input
  // went through the input dispatcher, which reaches the session's display as the agent does.
  EXPECT_EQ(log.find("pipe peer refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed to spawn agent"), std::string::npos) << log;
  EXPECT_EQ(log.find("dispatcher send failed"), std::string::npos) << log;
  std::size_t starts = 0;
  for (std::size_t at = log.find("spawned agent ("); at != std::string::npos; at = log.find("spawned agent (", at + 1)) ++starts;
  EXPECT_EQ(starts, 1u) << log;
  EXPECT_EQ(agent_account, mode.agent_as_user ? std::to_string(desktop.uid()) : "0");
  const std::string session_wts = "session_wts=" + std::to_string(*platform::session_id_of_logind(desktop.session_name()));
  EXPECT_NE(log.find(session_wts), std::string::npos) << log;

  // The viewer's pictures are the desktop, its panel included.
  ASSERT_GT(r.first_picture.width, 0);
  ASSERT_TRUE(screen.has_value());
  EXPECT_LT(mean_difference(r.first_picture, *screen, 0, 40), 12.0) << "the panel's rows";
  EXPECT_LT(mean_difference(r.first_picture, *screen, 0, r.first_picture.height), 12.0) << "the whole screen";

  // The agent's log holds its start line, where its account may write.
  EXPECT_NE(agent_text().find("brimvale-capture-agent starting"), std::string::npos) << agent_log;

  // The tone, decoded.
  ASSERT_GE(heard.size(), 48'000u) << "the user's tone was not heard\n" << agent_text();
  const auto stats = audio::testing::measure_tone(heard, 2, 0, 48'000);
  EXPECT_NEAR(stats.frequency_hz, kToneHz, 5.0);

  EXPECT_EQ(host_clipboard, "copied on the real desktop");
  EXPECT_EQ(viewer_clipboard, "sent by the viewer");

  EXPECT_EQ(r.service_exit, 0);

  // Nothing started for the viewer is left with root's rights on the user's screen, and no bus
  // of its own was made: one session bus, the session's.
  EXPECT_EQ(processes_on_display(desktop, 0, desktop.display()), std::vector<std::string>{});
  std::vector<std::string> buses;  // besides the accessibility bus, which is another bus's by design
  for (const pid_t pid : desktop.session_processes()) {
    std::string cmdline = brimvale::testing::file_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if ((cmdline.starts_with("dbus-daemon") || cmdline.find("/dbus-daemon") != std::string::npos ||
         cmdline.find("dbus-launch") != std::string::npos) &&
        cmdline.find("accessibility") == std::string::npos) {
      buses.push_back(cmdline);
    }
  }
  EXPECT_EQ(buses.size(), 1u) << ::testing::PrintToString(buses);
}

INSTANTIATE_TEST_SUITE_P(Modes, RealDesktopSession, kProductModes, product_mode_name);

}  // namespace
}  // namespace brimvale::testing::e2e
