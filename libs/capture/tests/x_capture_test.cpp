// The X back-ends on a private Xvfb: a pattern drawn with Xlib comes back in the captured
// pixels, a resize of the screen is noticed, an idle screen and a dead server are told apart.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/capture/capture.hpp"
#include "brimvale/capture/select.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/testing/error_text.hpp"
#include "brimvale/testing/scoped_env.hpp"
#include "capture_test_util.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace brimvale::capture {
namespace {

using brimvale::testing::error_text;
using test::first_frame;
using test::frame_where;
using test::kEnoughCalls;
using brimvale::testing::rgb_at;
using brimvale::testing::XClient;
using brimvale::testing::Xvfb;

struct BackEnd {
  const char* name;
  std::function<std::unique_ptr<Capture>(const CaptureContext&)> make;
  std::vector<std::string> server_args;
};

std::vector<BackEnd> x_back_ends() {
  auto shared_memory = [](const CaptureContext& c) { return make_capture_broker(c, std::nullopt); };
  return {
      {"shared-memory", shared_memory, {}},
      {"shared-memory without XDamage", shared_memory, {"-extension", "DAMAGE"}},
      {"plain", [](const CaptureContext& c) { return make_bitblt_capture(c); }, {}},
  };
}

TEST(XCapture, EachBackEndReturnsTheDrawnPattern) {
  for (const auto& back_end : x_back_ends()) {
    SCOPED_TRACE(back_end.name);
    Xvfb server(800, 600, back_end.server_args);
    XClient client(server.name());
    client.fill(0, 0, 800, 600, 0x000000);
    client.fill(10, 20, 30, 40, 0xff0000);
    client.fill(700, 500, 50, 50, 0x00ff80);
    client.fill(300, 0, 1, 600, 0x123456);
    std::atomic<bool> show_cursor{false};
    CaptureContext context;
    context.display = server.name();
    context.show_host_cursor = &show_cursor;
    auto capture = back_end.make(context);
    capture->start();
    const CapturedFrame frame = first_frame(*capture);
    ASSERT_EQ(frame.width, 800u);
    ASSERT_EQ(frame.height, 600u);
    ASSERT_GE(frame.stride, 800u * 4);
    ASSERT_EQ(frame.data.size(), frame.stride * frame.height);
    EXPECT_EQ(rgb_at(frame, 10, 20), 0xff0000u);
    EXPECT_EQ(rgb_at(frame, 39, 59), 0xff0000u);
    EXPECT_EQ(rgb_at(frame, 40, 60), 0x000000u);
    EXPECT_EQ(rgb_at(frame, 749, 549), 0x00ff80u);
    EXPECT_EQ(rgb_at(frame, 300, 599), 0x123456u);
    EXPECT_EQ(rgb_at(frame, 799, 0), 0x000000u);

    // What is drawn later shows in a later frame.
    client.fill(100, 100, 10, 10, 0x0000ff);
    const CapturedFrame later = frame_where(*capture, [](const CapturedFrame& f) { return rgb_at(f, 105, 105) == 0xffu; });
    EXPECT_EQ(rgb_at(later, 10, 20), 0xff0000u);
  }
}

// Pixels that are not BGRA in memory (a 16-bit screen) are converted one by one, in the first
// frame as in later ones. The fills give the server's 5-6-5 pixels themselves.
TEST(XCapture, SharedMemoryCaptureConvertsASixteenBitScreen) {
  Xvfb server(800, 600, {"-screen", "0", "800x600x16"});
  XClient client(server.name());
  client.fill(0, 0, 800, 600, 0x0000);
  client.fill(10, 20, 30, 40, 0xf800);    // red
  client.fill(400, 300, 10, 10, 0xffff);  // white
  CaptureContext context;
  context.display = server.name();
  auto capture = make_capture_broker(context, std::nullopt);
  capture->start();
  const CapturedFrame frame = first_frame(*capture);
  ASSERT_EQ(frame.width, 800u);
  ASSERT_EQ(frame.height, 600u);
  EXPECT_EQ(rgb_at(frame, 10, 20), 0xff0000u);
  EXPECT_EQ(rgb_at(frame, 409, 309), 0xffffffu);
  EXPECT_EQ(rgb_at(frame, 799, 599), 0x000000u);
  client.fill(100, 100, 10, 10, 0x001f);  // blue
  const CapturedFrame later = frame_where(*capture, [](const CapturedFrame& f) { return rgb_at(f, 105, 105) == 0xffu; });
  EXPECT_EQ(rgb_at(later, 39, 59), 0xff0000u);
}

TEST(XCapture, EachBackEndNoticesAResize) {
  for (const auto& back_end : x_back_ends()) {
    SCOPED_TRACE(back_end.name);
    Xvfb server(800, 600, back_end.server_args);
    XClient client(server.name());
    client.fill(0, 0, 800, 600, 0x202020);
    CaptureContext context;
    context.display = server.name();
    auto capture = back_end.make(context);
    capture->start();
    EXPECT_EQ(first_frame(*capture).width, 800u);
    client.resize(640, 480);
    client.fill(630, 470, 10, 10, 0xabcdef);
    const CapturedFrame frame =
        frame_where(*capture, [](const CapturedFrame& f) { return f.width == 640 && rgb_at(f, 639, 479) == 0xabcdef; });
    EXPECT_EQ(frame.height, 480u);
    EXPECT_EQ(frame.data.size(), frame.stride * 480);
  }
}

TEST(XCapture, SharedMemoryCaptureSendsNothingForAnUnchangedScreen) {
  for (const std::vector<std::string>& server_args : {std::vector<std::string>{}, {"-extension", "DAMAGE"}}) {
    SCOPED_TRACE(server_args.empty() ? "with XDamage" : "without XDamage");
    Xvfb server(800, 600, server_args);
    XClient client(server.name());
    client.fill(0, 0, 800, 600, 0x000000);
    CaptureContext context;
    context.display = server.name();
    auto capture = make_capture_broker(context, std::nullopt);
    capture->start();
    first_frame(*capture);
    // Frames for drawing done before the start may still be queued; then the screen is idle.
    std::string failure;
    for (int i = 0; i < kEnoughCalls && failure.empty(); ++i) {
      failure = error_text([&] { capture->next_frame(); });
      if (failure == "<no error>") failure.clear();
    }
    EXPECT_EQ(failure, "DDA capture next_frame: timed out waiting on channel");
  }
}

TEST(XCapture, SharedMemoryCaptureReportsALostServerAsClosed) {
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  Xvfb server;
  const std::string name = server.name();
  CaptureContext context;
  context.display = name;
  auto capture = make_capture_broker(context, std::nullopt);
  capture->start();
  first_frame(*capture);
  server.stop_and_hold_name();
  EXPECT_EQ(test::dead_text(*capture), "DDA capture next_frame: channel is empty and sending half is closed");
  EXPECT_NE(logs.text().find("ERROR brimvale_capture::win_dda: DDA capture thread exited error=X connection to " +
                             name + " lost"),
            std::string::npos)
      << logs.text();
}

TEST(XCapture, SharedMemoryCaptureGivesUpAfterFiveReacquisitions) {
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  Xvfb server(800, 600);
  XClient client(server.name());
  CaptureContext context;
  context.display = server.name();
  auto capture = make_capture_broker(context, std::nullopt);
  capture->start();
  EXPECT_EQ(first_frame(*capture).width, 800u);
  // Each new screen size is a new acquisition; the sixth is one too many.
  for (unsigned i = 1; i <= 5; ++i) {
    const unsigned width = 800 - 20 * i;
    client.resize(width, 600);
    frame_where(*capture, [&](const CapturedFrame& f) { return f.width == width; });
  }
  client.resize(600, 600);
  EXPECT_EQ(test::dead_text(*capture), "DDA capture next_frame: channel is empty and sending half is closed");
  std::vector<std::string> attempts;
  for (const auto& line : logs.lines()) {
    const auto at = line.find("DDA duplication invalidated; releasing + re-acquiring");
    if (at != std::string::npos) attempts.push_back(line.substr(line.find("attempt=")));
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"attempt=1", "attempt=2", "attempt=3", "attempt=4", "attempt=5"}));
  // The last reason is the event or the failed read, whichever comes first.
  EXPECT_NE(logs.text().find("DDA capture thread exited error=DDA gave up after 5 re-acquire attempts (last error="),
            std::string::npos)
      << logs.text();
}

TEST(XCapture, PlainCaptureOutlivesALostServerAndCountsItsFailures) {
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  Xvfb server;
  CaptureContext context;
  context.display = server.name();
  auto capture = make_bitblt_capture(context);
  capture->start();
  first_frame(*capture);
  server.stop_and_hold_name();
  // The thread keeps trying: no frame for the whole window, and not dead.
  std::string failure;
  for (int i = 0; i < kEnoughCalls && failure.empty(); ++i) {
    try {
      capture->next_frame();  // frames queued before the loss
    } catch (const std::exception& e) {
      failure = describe(e);
    }
  }
  EXPECT_EQ(failure, "BitBlt capture channel timed out (no new frame in 5s): timed out waiting on channel");
  const std::string text = logs.text();
  EXPECT_NE(text.find("BitBlt capture: one-frame failure error=X connection to " + context.display +
                      " lost consecutive_failures=1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("consecutive_failures=2"), std::string::npos);
  EXPECT_NE(text.find("WARN brimvale_capture::win_bitblt: BitBlt: OpenInputDesktop failed; staying on current desktop"),
            std::string::npos);
}

TEST(XCapture, PlainCaptureTakesThePrimaryMonitor) {
  Xvfb server(800, 600);
  XClient client(server.name());
  client.add_monitor("RIGHT", 500, 0, 300, 600);
  client.place_output(500, 600, 0, 0);
  client.fill(0, 0, 800, 600, 0x00ff00);
  CaptureContext context;
  context.display = server.name();
  auto capture = make_bitblt_capture(context);
  capture->start();
  const CapturedFrame frame = first_frame(*capture);
  EXPECT_EQ(frame.width, 500u);
  EXPECT_EQ(frame.height, 600u);
  EXPECT_EQ(frame.stride, 500u * 4);
  EXPECT_EQ(rgb_at(frame, 499, 599), 0x00ff00u);
}

TEST(XCapture, AStartThatCannotReachTheDisplayFailsCleanly) {
  Xvfb server;
  server.stop_and_hold_name();
  const std::string gone = server.name();
  CaptureContext context;
  context.display = gone;
  struct Case {
    std::unique_ptr<Capture> capture;
    std::string start_error;
    std::string not_started;
  };
  std::vector<Case> cases;
  cases.push_back({make_capture_broker(context, "screen"), "DDA capture start: open X display " + gone,
                   "DDA capture not started — call start() first"});
  cases.push_back({make_bitblt_capture(context), "BitBlt capture start: open X display " + gone,
                   "BitBlt capture not started — call start() first"});
  for (auto& c : cases) {
    EXPECT_EQ(error_text([&] { c.capture->start(); }), c.start_error);
    EXPECT_EQ(error_text([&] { c.capture->next_frame(); }), c.not_started);
    c.capture.reset();  // destroying a back-end that never started
  }
}

// A program whose Host names no display captures nothing, even when the process's own DISPLAY
// names a working server: the display is only ever the one taken from the Host.
TEST(XCapture, WithoutADisplayFromTheHostNoBackEndOpensTheProcessDisplay) {
  Xvfb server;
  const brimvale::testing::ScopedEnv process_display("DISPLAY", server.name());
  const platform::Host host{platform::HostParts{.folders = platform::Folders::under("/nonexistent")}};
  struct Case {
    const char* what;
    CaptureContext context;
    std::string start_error;
  };
  const std::vector<Case> cases = {
      {"the Host's context", capture_context(host), "open X display <no display>"},
      {"an empty display", CaptureContext{}, "open X display <no display>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_text([&] { make_capture_broker(c.context, "screen")->start(); }), "DDA capture start: " + c.start_error);
    EXPECT_EQ(error_text([&] { make_bitblt_capture(c.context)->start(); }), "BitBlt capture start: " + c.start_error);
  }
}

// The Host's context captures the display and runs on the clock the Host names.
TEST(XCapture, TheHostsContextCapturesItsDisplay) {
  Xvfb server(640, 480);
  const platform::Host host{platform::HostParts{.environment = platform::Environment{{"DISPLAY", server.name()}},
                                                .folders = platform::Folders::under("/nonexistent")}};
  const CaptureContext context = capture_context(host);
  EXPECT_EQ(context.display, server.name());
  EXPECT_EQ(context.clock, &host.clock());
  for (const auto& back_end : x_back_ends()) {
    if (!back_end.server_args.empty()) continue;
    SCOPED_TRACE(back_end.name);
    auto capture = back_end.make(context);
    capture->start();
    EXPECT_EQ(first_frame(*capture).width, 640u);
  }
}

TEST(XCapture, NextFrameBeforeStartAndAfterStopIsRefused) {
  Xvfb server;
  CaptureContext context;
  context.display = server.name();
  struct Case {
    std::unique_ptr<Capture> capture;
    std::string text;
    std::string dead;
  };
  std::vector<Case> cases;
  cases.push_back({make_capture_broker(context, "screen"), "DDA capture not started — call start() first",
                   "DDA capture next_frame: channel is empty and sending half is closed"});
  cases.push_back({make_bitblt_capture(context), "BitBlt capture not started — call start() first",
                   "BitBlt capture channel timed out (no new frame in 5s): channel is empty and sending half is "
                   "closed"});
  for (auto& c : cases) {
    EXPECT_EQ(error_text([&] { c.capture->next_frame(); }), c.text);
    c.capture->start();
    c.capture->start();  // a second start changes nothing
    first_frame(*c.capture);
    c.capture->stop();
    EXPECT_EQ(error_text([&] { c.capture->next_frame(); }), c.text);
    // A stopped back-end stays stopped: started again, its thread ends at once.
    c.capture->start();
    EXPECT_EQ(test::dead_text(*c.capture), c.dead);
  }
  // Stopping a back-end that never started does nothing.
  make_bitblt_capture(context)->stop();
}

TEST(XCapture, SharedMemoryCaptureTakesTheNamedMonitorInAnyLetterCase) {
  Xvfb server;
  XClient client(server.name());
  client.add_monitor("LEFT", 0, 0, 400, 600);
  client.add_monitor("RIGHT", 400, 0, 400, 600);
  client.fill(0, 0, 400, 600, 0xff0000);
  client.fill(400, 0, 400, 600, 0x0000ff);
  CaptureContext context;
  context.display = server.name();
  auto capture = make_capture_broker(context, "right");
  capture->start();
  const CapturedFrame frame = first_frame(*capture);
  EXPECT_EQ(frame.width, 400u);
  EXPECT_EQ(frame.height, 600u);
  EXPECT_EQ(rgb_at(frame, 0, 0), 0x0000ffu);
  EXPECT_EQ(rgb_at(frame, 399, 599), 0x0000ffu);
}

TEST(XCapture, SharedMemoryCaptureIgnoresDrawingOnOtherMonitors) {
  Xvfb server;
  XClient client(server.name());
  client.add_monitor("LEFT", 0, 0, 400, 600);
  client.add_monitor("RIGHT", 400, 0, 400, 600);
  client.fill(0, 0, 800, 600, 0x000000);
  CaptureContext context;
  context.display = server.name();
  auto capture = make_capture_broker(context, "RIGHT");
  capture->start();
  first_frame(*capture);
  auto idle = [&] {
    std::string failure;
    for (int i = 0; i < kEnoughCalls && failure.empty(); ++i) {
      failure = error_text([&] { capture->next_frame(); });
      if (failure == "<no error>") failure.clear();
    }
    return failure;
  };
  ASSERT_EQ(idle(), "DDA capture next_frame: timed out waiting on channel");
  client.fill(100, 100, 50, 50, 0xff0000);  // on LEFT
  EXPECT_EQ(error_text([&] { capture->next_frame(); }), "DDA capture next_frame: timed out waiting on channel");
  client.fill(500, 100, 50, 50, 0x00ff00);  // on RIGHT
  const CapturedFrame frame = first_frame(*capture);
  EXPECT_EQ(rgb_at(frame, 120, 120), 0x00ff00u);
}

TEST(XCapture, AnUnknownMonitorFallsBackToTheFirst) {
  Xvfb server;
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  CaptureContext context;
  context.display = server.name();
  auto capture = make_capture_broker(context, "nosuch");
  capture->start();
  EXPECT_EQ(first_frame(*capture).width, 800u);
  EXPECT_NE(logs.text().find("WARN brimvale_capture::win_dda: DDA: requested monitor not found; falling back to "
                             "primary monitor_id=\"nosuch\""),
            std::string::npos)
      << logs.text();
}

TEST(XCapture, PlainCaptureDrawsThePointerOnlyWhenShown) {
  Xvfb server;
  XClient client(server.name());
  client.fill(0, 0, 800, 600, 0xffffff);
  client.warp_pointer(200, 200);
  auto pointer_pixels = [](const CapturedFrame& f) {
    int changed = 0;
    for (std::uint32_t y = 170; y < 230; ++y) {
      for (std::uint32_t x = 170; x < 230; ++x) changed += rgb_at(f, x, y) != 0xffffffu;
    }
    return changed;
  };
  std::atomic<bool> shown{false};
  CaptureContext context;
  context.display = server.name();
  context.show_host_cursor = &shown;
  auto capture = make_bitblt_capture(context);
  capture->start();
  EXPECT_EQ(pointer_pixels(first_frame(*capture)), 0);
  shown = true;
  frame_where(*capture, [&](const CapturedFrame& f) { return pointer_pixels(f) > 0; });
}

}  // namespace
}  // namespace brimvale::capture
