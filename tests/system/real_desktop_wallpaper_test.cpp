// The viewer's wallpaper switch on a real desktop (Debian's Xfce, whose xfdesktop paints the
// backdrop from the user's xfconf settings over the root window): the real host service as its
// unit starts it (the capture agent as the console user) and in broker mode (the agent with the
// service's rights), with a viewer through a relay on loopback. A removal must change the
// desktop's own settings and what the screen shows; the restore, and the session's end, must
// put every setting back exactly as it was.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/proto/host_control.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/testing/e2e/end_to_end.hpp"
#include "brimvale/testing/real_desktop.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "real_desktop_product.hpp"

namespace brimvale::testing::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every backdrop property of the user's xfconf (each monitor and workspace: image style,
// image, colours) with its value, as the user's own xfconf-query lists them.
std::string xfce_backdrop(RealDesktop& desktop) {
  const auto run = desktop.run_in_session({"xfconf-query", "-c", "xfce4-desktop", "-l", "-v"});
  if (!run.ok()) return "xfconf-query failed: " + run.err;
  return run.out;
}

// Each image-style property's value, one "<property> <value>" a line.
std::vector<std::string> image_styles(const std::string& backdrop) {
  std::vector<std::string> styles;
  std::size_t at = 0;
  while (at < backdrop.size()) {
    const auto end = backdrop.find('\n', at);
    const std::string line = backdrop.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (const auto key = line.find("/image-style"); key != std::string::npos) {
      const auto value = line.find_first_not_of(' ', key + 12);
      styles.push_back(line.substr(0, key + 12) + " " + (value == std::string::npos ? "" : line.substr(value)));
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return styles;
}

bool every_style_is(const std::string& backdrop, const std::string& value) {
  const auto styles = image_styles(backdrop);
  if (styles.empty()) return false;
  for (const auto& style : styles) {
    if (!style.ends_with(" " + value)) return false;
  }
  return true;
}

// The part of the screen that only the backdrop covers: below the top panel, right of the
// desktop's icons, above the dock.
constexpr int kLeft = 300, kRight = 1000, kTop = 100, kBottom = 700;

// The share of the backdrop's pixels that differ from its first one: a picture has many, a
// plain colour none.
double busy_share(const RgbImage& screen) {
  const std::uint32_t first = screen.at(kLeft, kTop);
  std::size_t differing = 0, count = 0;
  for (int y = kTop; y < kBottom; y += 4) {
    for (int x = kLeft; x < kRight; x += 4, ++count) {
      if (screen.at(x, y) != first) ++differing;
    }
  }
  return static_cast<double>(differing) / static_cast<double>(count);
}

// The mean absolute difference of two screens' channels over the backdrop's part.
double backdrop_difference(const RgbImage& a, const RgbImage& b) {
  double sum = 0;
  std::size_t count = 0;
  for (int y = kTop; y < kBottom; y += 4) {
    for (int x = kLeft; x < kRight; x += 4) {
      for (int shift : {0, 8, 16}) {
        sum += std::abs(static_cast<int>((a.at(x, y) >> shift) & 0xFF) - static_cast<int>((b.at(x, y) >> shift) & 0xFF));
        ++count;
      }
    }
  }
  return sum / static_cast<double>(count);
}

// Polls `done` every 100 ms for up to `limit`.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The wallpaper's changes run on the agent's blocking pool, each read back before it counts.
constexpr auto kWallpaperChange = 30s;

// Asks for the wallpaper removed or back and returns the host's answer (the control result's JSON).
asio::awaitable<std::string> set_wallpaper_removed(SessionProbe& probe, bool removed) {
  co_return co_await send_host_control(
      probe, proto::HostControlCmd(proto::host_control::SetWallpaperRemoved{removed}), "set_wallpaper_removed");
}

class RealDesktopWallpaper : public ::testing::TestWithParam<ProductMode> {};

TEST_P(RealDesktopWallpaper, RemovalChangesTheDesktopsOwnSettingsAndTheRestorePutsThemBackExactly) {
  const ProductMode& mode = GetParam();
  if (const auto why = RealDesktop::unavailable_reason()) GTEST_SKIP() << *why;
  ProductDesktop run("brimvale-real-wallpaper");
  RealDesktop& desktop = run.desktop();
  const TempDir& out = run.out();

  // The desktop as the user left it: xfdesktop has written each backdrop's settings and shows
  // its picture.
  std::string before;
  RgbImage screen_before;
  ASSERT_TRUE(within(kWallpaperChange, [&] {
    before = xfce_backdrop(desktop);
    screen_before = desktop.screenshot();
    return !image_styles(before).empty() && !every_style_is(before, "0") && busy_share(screen_before) > 0.05;
  })) << before;

  std::vector<std::filesystem::path> service_output;
  EndToEndOptions options = desktop_product_options(desktop, mode.args, out / "host", service_output);
  std::vector<std::string> failures;
  std::string removed_backdrop, restored_backdrop;
  double removed_busy = 1, restored_difference = 255;
  options.probe = [&](SessionProbe& probe) -> asio::awaitable<void> {
    // Removed: every backdrop's image style is "none" in the user's own settings, and the
    // screen shows a plain colour where the picture was.
    const std::string removal = co_await set_wallpaper_removed(probe, true);
    if (removal.find("\"error\":\"") != std::string::npos) failures.push_back("removal answered " + removal);
    co_await probe.blocking([&] {
      (void)within(kWallpaperChange, [&] {
        removed_backdrop = xfce_backdrop(desktop);
        removed_busy = busy_share(desktop.screenshot());
        return every_style_is(removed_backdrop, "0") && removed_busy < 0.001;
      });
    });

    // Back: every property as it was, and the picture on the screen again.
    const std::string restore = co_await set_wallpaper_removed(probe, false);
    if (restore.find("\"error\":\"") != std::string::npos) failures.push_back("restore answered " + restore);
    co_await probe.blocking([&] {
      (void)within(kWallpaperChange, [&] {
        restored_backdrop = xfce_backdrop(desktop);
        restored_difference = backdrop_difference(desktop.screenshot(), screen_before);
        return restored_backdrop == before && restored_difference < 2.0;
      });
    });

    // Removed again, and left so: the session's end puts it back.
    (void)co_await set_wallpaper_removed(probe, true);
    std::string again;
    co_await probe.blocking([&] {
      if (!within(kWallpaperChange, [&] { return every_style_is(again = xfce_backdrop(desktop), "0"); })) {
        failures.push_back("the second removal did not take: " + again);
      }
    });
  };

  EndToEndReport r;
  try {
    r = run_end_to_end(options);
  } catch (const std::exception& e) {
    FAIL() << describe(e) << "\n--- service's own output ---\n"
           << service_output_text(service_output) << "\n--- session ---\n" << desktop.session_output_tail();
  }

  const auto data = out / "host" / "data" / "Brimvale";
  const auto agent_log = mode.agent_as_user ? data / "user-logs" / desktop.user_name() / "brimvale-capture-agent.log"
                                            : data / "brimvale-capture-agent.log";
  std::string agent_text;
  try {
    agent_text = read_file(agent_log);
  } catch (const std::exception&) {
  }

  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << agent_text;
  EXPECT_TRUE(every_style_is(removed_backdrop, "0")) << "the removal left the user's settings as they were:\n"
                                                     << removed_backdrop << agent_text;
  EXPECT_LT(removed_busy, 0.001) << "the removal left the picture on the screen\n" << agent_text;
  EXPECT_EQ(restored_backdrop, before) << agent_text;
  EXPECT_LT(restored_difference, 2.0) << "the restore did not bring the picture back\n" << agent_text;

  // The session's end put everything back, and the agent's exit found nothing left to undo.
  std::string after;
  RgbImage screen_after;
  EXPECT_TRUE(within(kWallpaperChange, [&] {
    after = xfce_backdrop(desktop);
    screen_after = desktop.screenshot();
    return after == before && backdrop_difference(screen_after, screen_before) < 2.0;
  })) << "after the session:\n"
      << after << "before:\n"
      << before << agent_text;

  // Every change was the agent's success, read back; none failed, at the end or at the exit.
  EXPECT_NE(agent_text.find("AgentBound::SetWallpaperRemoved OK removed=true"), std::string::npos) << agent_text;
  EXPECT_NE(agent_text.find("AgentBound::SetWallpaperRemoved OK removed=false"), std::string::npos) << agent_text;
  EXPECT_EQ(agent_text.find("set_wallpaper_removed failed"), std::string::npos) << agent_text;
  EXPECT_EQ(agent_text.find("wallpaper restore on shutdown failed"), std::string::npos) << agent_text;
  EXPECT_EQ(r.service_exit, 0);

  // The settings programs ran as the user on the session's bus: none of root's (a settings
  // daemon of root's own, say) is left on the user's screen.
  EXPECT_EQ(processes_on_display(desktop, 0, desktop.display()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, RealDesktopWallpaper, kProductModes, product_mode_name);

}  // namespace
}  // namespace brimvale::testing::e2e
