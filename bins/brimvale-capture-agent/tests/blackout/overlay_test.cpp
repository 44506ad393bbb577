// The privacy overlay on a private Xvfb: the windows it puts up per RandR monitor, what they
// look like, that clicks pass through them, and the worker thread's life over its queue.

#include "blackout/overlay.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/testing/x_windows.hpp"
#include "brimvale/testing/xvfb.hpp"

// X last: its macros clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brimvale::capture_agent::blackout {
namespace {

using brimvale::testing::XClient;
using brimvale::testing::Xvfb;

// An overlay window as another client sees it.
struct SeenOverlay {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
  bool override_redirect = false;
  std::string title;
  bool asks_for_focus = true;
  bool operator==(const SeenOverlay&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SeenOverlay& o) {
  return os << o.width << "x" << o.height << "+" << o.x << "+" << o.y << (o.viewable ? " viewable" : "")
            << (o.override_redirect ? " override-redirect" : "") << " \"" << o.title << "\""
            << (o.asks_for_focus ? " focus" : "");
}

SeenOverlay overlay(int x, int y, int width, int height) {
  return {x, y, width, height, true, true, "Brimvale Privacy", false};
}

// The root's children of class GFBlackoutOverlay, bottom-most first.
std::vector<SeenOverlay> overlays_on(XClient& client) {
  Display* display = client.get();
  XSync(display, False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(display, client.root(), &root, &parent, &children, &count);
  std::vector<SeenOverlay> out;
  for (unsigned i = 0; i < count; ++i) {
    XClassHint hint{};
    if (XGetClassHint(display, children[i], &hint) == 0) continue;
    const bool ours = hint.res_class != nullptr && std::string(hint.res_class) == kOverlayWindowClass;
    XFree(hint.res_name);
    XFree(hint.res_class);
    if (!ours) continue;
    XWindowAttributes a{};
    XGetWindowAttributes(display, children[i], &a);
    SeenOverlay seen{a.x, a.y, a.width, a.height, a.map_state == IsViewable, a.override_redirect != 0, "", true};
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      seen.title = name;
      XFree(name);
    }
    if (XWMHints* hints = XGetWMHints(display, children[i])) {
      seen.asks_for_focus = (hints->flags & InputHint) == 0 || hints->input != 0;
      XFree(hints);
    }
    out.push_back(seen);
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::size_t count_lines(const log::CaptureLogs& logs, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(needle) != std::string::npos;
  return n;
}

// Rows of the screen area that hold a pixel other than black.
std::vector<int> rows_not_black(XClient& client, int x, int y, int width, int height) {
  XImage* image = XGetImage(client.get(), client.root(), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  std::vector<int> rows;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      if ((XGetPixel(image, col, row) & 0xFFFFFF) != 0) {
        rows.push_back(y + row);
        break;
      }
    }
  }
  XDestroyImage(image);
  return rows;
}

const std::string kExclusionWarning =
    "WARN brimvale_capture_agent::blackout: SetWindowDisplayAffinity(WDA_EXCLUDEFROMCAPTURE) failed \u2014 viewer "
    "will see black error=capture exclusion is not supported by the X server";

TEST(OverlayLayout, NoticeBoxesFollowTheAreaHeight) {
  struct Case {
    int top;
    int height;
    std::optional<OverlayTextLayout> expected;
  };
  const std::vector<Case> cases = {
      {0, 1080, OverlayTextLayout{60, 40, {0, 420, 1920, 540}, {0, 540, 1920, 780}}},
      {0, 2160, OverlayTextLayout{120, 80, {0, 840, 1920, 1080}, {0, 1080, 1920, 1560}}},
      // The heading never goes below 28 pixels.
      {0, 100, OverlayTextLayout{28, 18, {0, -6, 1920, 50}, {0, 50, 1920, 158}}},
      {200, 600, OverlayTextLayout{33, 22, {0, 434, 1920, 500}, {0, 500, 1920, 632}}},
      {0, 99, std::nullopt},
      {0, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_text_layout(0, c.top, 1920, c.height), c.expected) << c.height;
}

TEST(Overlay, ThreeMonitorsGetThreeCoveringWindowsThatCannotBeKeptOutOfCapture) {
  Xvfb server(1200, 600);
  XClient client(server.name());
  client.place_output(400, 600, 0, 0);
  client.add_monitor("MIDDLE", 400, 0, 400, 600);
  client.add_monitor("RIGHT", 800, 100, 400, 500);
  log::CaptureLogs logs;
  OverlaySet overlays(server.name());
  overlays.show();
  std::vector<SeenOverlay> seen = overlays_on(client);
  std::sort(seen.begin(), seen.end(), [](const SeenOverlay& a, const SeenOverlay& b) { return a.x < b.x; });
  EXPECT_EQ(seen, (std::vector<SeenOverlay>{overlay(0, 0, 400, 600), overlay(400, 0, 400, 600),
                                            overlay(800, 100, 400, 500)}));
  EXPECT_EQ(count_lines(logs, "INFO brimvale_capture_agent::blackout: blackout overlays created count=3"), 1u)
      << logs.text();
  EXPECT_EQ(count_lines(logs, kExclusionWarning), 3u) << logs.text();
}

TEST(Overlay, ShowTwiceThenHideLeavesNoneAndHideWhileHiddenStillLogs) {
  Xvfb server(640, 480);
  XClient client(server.name());
  log::CaptureLogs logs;
  OverlaySet overlays(server.name());
  overlays.show();
  overlays.show();
  EXPECT_EQ(overlays_on(client), (std::vector<SeenOverlay>{overlay(0, 0, 640, 480)}));
  EXPECT_EQ(count_lines(logs, "blackout overlays created"), 1u);
  overlays.hide();
  EXPECT_TRUE(overlays_on(client).empty());
  overlays.hide();
  EXPECT_EQ(count_lines(logs, "INFO brimvale_capture_agent::blackout: blackout overlays destroyed"), 2u) << logs.text();
  // Shown again: built anew from the layout of the moment.
  client.place_output(320, 480, 0, 0);
  client.add_monitor("RIGHT", 320, 0, 320, 480);
  overlays.show();
  EXPECT_EQ(overlays_on(client).size(), 2u);
}

TEST(Overlay, ClicksReachTheWindowBelowAndTheFocusStays) {
  Xvfb server(640, 480);
  XClient client(server.name());
  const Window below = brimvale::testing::make_window(client, {100, 100, 200, 200, 0x00ff00, "Editor", "notes"});
  XSelectInput(client.get(), below, ButtonPressMask);
  XSetInputFocus(client.get(), below, RevertToParent, CurrentTime);
  XSync(client.get(), False);

  OverlaySet overlays(server.name());
  overlays.show();
  ASSERT_EQ(overlays_on(client).size(), 1u);
  // The overlay is on top: the screen is black where the green window is.
  EXPECT_TRUE(rows_not_black(client, 100, 100, 200, 50).empty());

  brimvale::testing::click(client, 150, 150);
  bool pressed = false;
  XEvent event;
  while (XCheckTypedWindowEvent(client.get(), below, ButtonPress, &event)) pressed = true;
  EXPECT_TRUE(pressed) << "the click did not reach the window below the overlay";
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(client.get(), &focus, &revert);
  EXPECT_EQ(focus, below);
}

TEST(Overlay, A1080RowMonitorShowsTheNoticeInItsBoxesAndAShortOneIsBlackOnly) {
  Xvfb server(1920, 1180);
  XClient client(server.name());
  client.fill(0, 0, 1920, 1180, 0xffffff);
  client.place_output(1920, 1080, 0, 0);
  client.add_monitor("SHORT", 0, 1080, 1920, 99);
  OverlaySet overlays(server.name());
  overlays.show();
  ASSERT_EQ(overlays_on(client).size(), 2u);

  const std::vector<int> rows = rows_not_black(client, 0, 0, 1920, 1080);
  ASSERT_FALSE(rows.empty()) << "no notice painted";
  EXPECT_GE(rows.front(), 420);
  EXPECT_LT(rows.back(), 780);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](int r) { return r < 540; })) << "no heading";
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](int r) { return r >= 540; })) << "no body text";
  EXPECT_TRUE(rows_not_black(client, 0, 1080, 1920, 99).empty()) << "text on a monitor under 100 rows";
  // The one row below the short monitor is not covered.
  EXPECT_EQ(rows_not_black(client, 0, 1179, 1920, 1), std::vector<int>{1179});
}

// The worker on its own thread, steered only through its queue and its wake signal.
class OverlayWorker : public ::testing::Test {
 protected:
  // Waits (bounded) until `n` overlays are up.
  bool overlays_become(std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + brimvale::testing::kXWaitLimit;
    while (overlays_on(client).size() != n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  Xvfb server{640, 480};
  XClient client{server.name()};
};

TEST_F(OverlayWorker, CarriesOutCommandsAndTakesItsWindowsDownWhenTheQueueCloses) {
  log::CaptureLogs logs;
  auto [commands, receiver] = runtime::unbounded_channel<BlackoutCommand>();
  std::promise<std::uint32_t> reply;
  auto id = reply.get_future();
  WakeSignal wake;
  std::thread worker([&, rx = std::move(receiver), p = std::move(reply)]() mutable {
    run_blackout_worker(server.name(), std::move(rx), std::move(p), wake);
  });
  const std::uint32_t worker_id = id.get();
  EXPECT_NE(worker_id, 0u);
  EXPECT_NE(worker_id, static_cast<std::uint32_t>(::gettid()));

  // Each command comes with the wake, as the controller sends it: the worker sleeps until then.
  for (const BlackoutCommand command : {BlackoutCommand::Show, BlackoutCommand::Hide, BlackoutCommand::Show}) {
    commands.try_send(command);
    wake.wake();
    EXPECT_TRUE(overlays_become(command == BlackoutCommand::Show ? 1 : 0));
  }

  // Shutdown: the sender goes, the wake ends the wait, and the windows are gone once the
  // thread has ended.
  { auto gone = std::move(commands); }
  wake.wake();
  worker.join();
  EXPECT_TRUE(overlays_on(client).empty());
  EXPECT_EQ(count_lines(logs, "DEBUG brimvale_capture_agent::blackout: blackout worker exiting"), 1u) << logs.text();
}

TEST_F(OverlayWorker, WithoutADisplayItStillAnswersAndEnds) {
  log::CaptureLogs logs;
  auto [commands, receiver] = runtime::unbounded_channel<BlackoutCommand>();
  std::promise<std::uint32_t> reply;
  auto id = reply.get_future();
  WakeSignal wake;
  std::thread worker([&, rx = std::move(receiver), p = std::move(reply)]() mutable {
    run_blackout_worker("<no display>", std::move(rx), std::move(p), wake);
  });
  EXPECT_NE(id.get(), 0u);
  commands.try_send(BlackoutCommand::Show);
  { auto gone = std::move(commands); }
  wake.wake();
  worker.join();
  EXPECT_EQ(count_lines(logs, "blackout overlays created count=0"), 1u) << logs.text();
}

}  // namespace
}  // namespace brimvale::capture_agent::blackout
