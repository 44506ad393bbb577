// The X back-ends on a private Xvfb: a pattern drawn with Xlib comes back in the captured
// pixels, a resize of the screen is noticed, an idle screen and a dead server are told apart.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/capture/capture.hpp"
#include "brimvale/capture/select.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/error_text.hpp"
#include "xvfb.hpp"

namespace brimvale::capture {
namespace {

using brimvale::testing::error_text;
using test::rgb_at;
using test::XClient;
using test::Xvfb;

// Enough calls for a frame to come through a 250 ms or 5 s window, without a deadline.
constexpr int kEnoughCalls = 40;

struct BackEnd {
  const char* name;
  std::function<std::unique_ptr<Capture>(const CaptureContext&)> make;
};

std::vector<BackEnd> x_back_ends() {
  return {
      {"shared-memory", [](const CaptureContext& c) { return make_capture_broker(c, std::nullopt); }},
      {"plain", [](const CaptureContext& c) { return make_bitblt_capture(c); }},
  };
}

// Calls next_frame until `wanted` holds for a frame; the failures in between must be idle
// time-outs.
CapturedFrame frame_where(Capture& capture, const std::function<bool(const CapturedFrame&)>& wanted) {
  for (int i = 0; i < kEnoughCalls; ++i) {
    try {
      CapturedFrame frame = capture.next_frame();
      if (wanted(frame)) return frame;
    } catch (const std::exception& e) {
      EXPECT_FALSE(capture_is_dead(e)) << describe(e);
      if (capture_is_dead(e)) break;
    }
  }
  ADD_FAILURE() << "no such frame";
  return {};
}

TEST(XCapture, EachBackEndReturnsTheDrawnPattern) {
  for (const auto& back_end : x_back_ends()) {
    SCOPED_TRACE(back_end.name);
    Xvfb server;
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
    const CapturedFrame frame = capture->next_frame();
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

TEST(XCapture, EachBackEndNoticesAResize) {
  for (const auto& back_end : x_back_ends()) {
    SCOPED_TRACE(back_end.name);
    Xvfb server;
    XClient client(server.name());
    client.fill(0, 0, 800, 600, 0x202020);
    CaptureContext context;
    context.display = server.name();
    auto capture = back_end.make(context);
    capture->start();
    EXPECT_EQ(capture->next_frame().width, 800u);
    client.resize(640, 480);
    client.fill(630, 470, 10, 10, 0xabcdef);
    const CapturedFrame frame =
        frame_where(*capture, [](const CapturedFrame& f) { return f.width == 640 && rgb_at(f, 639, 479) == 0xabcdef; });
    EXPECT_EQ(frame.height, 480u);
    EXPECT_EQ(frame.data.size(), frame.stride * 480);
  }
}

TEST(XCapture, SharedMemoryCaptureSendsNothingForAnUnchangedScreen) {
  Xvfb server;
  XClient client(server.name());
  client.fill(0, 0, 800, 600, 0x000000);
  CaptureContext context;
  context.display = server.name();
  auto capture = make_capture_broker(context, std::nullopt);
  capture->start();
  capture->next_frame();
  // Frames for drawing done before the start may still be queued; then the screen is idle.
  std::string failure;
  for (int i = 0; i < kEnoughCalls && failure.empty(); ++i) {
    failure = error_text([&] { capture->next_frame(); });
    if (failure == "<no error>") failure.clear();
  }
  EXPECT_EQ(failure, "DDA capture next_frame: timed out waiting on channel");
}

TEST(XCapture, SharedMemoryCaptureReportsALostServerAsClosed) {
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  auto server = std::make_unique<Xvfb>();
  const std::string name = server->name();
  CaptureContext context;
  context.display = name;
  auto capture = make_capture_broker(context, std::nullopt);
  capture->start();
  capture->next_frame();
  server.reset();
  std::optional<std::string> dead;
  for (int i = 0; i < kEnoughCalls && !dead; ++i) {
    try {
      capture->next_frame();
    } catch (const std::exception& e) {
      if (capture_is_dead(e)) dead = describe(e);
    }
  }
  EXPECT_EQ(dead, "DDA capture next_frame: channel is empty and sending half is closed");
  EXPECT_NE(logs.text().find("ERROR brimvale_capture::win_dda: DDA capture thread exited error=X connection to " +
                             name + " lost"),
            std::string::npos)
      << logs.text();
}

TEST(XCapture, AStartThatCannotReachTheDisplayFailsCleanly) {
  std::string gone;
  {
    Xvfb server;
    gone = server.name();
  }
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
    c.capture->next_frame();
    c.capture->stop();
    EXPECT_EQ(error_text([&] { c.capture->next_frame(); }), c.text);
    // A stopped back-end stays stopped: started again, its thread ends at once.
    c.capture->start();
    std::string failure;
    for (int i = 0; i < kEnoughCalls && failure.empty(); ++i) {
      try {
        c.capture->next_frame();
      } catch (const std::exception& e) {
        failure = capture_is_dead(e) ? describe(e) : "";
      }
    }
    EXPECT_EQ(failure, c.dead);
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
  const CapturedFrame frame = capture->next_frame();
  EXPECT_EQ(frame.width, 400u);
  EXPECT_EQ(frame.height, 600u);
  EXPECT_EQ(rgb_at(frame, 0, 0), 0x0000ffu);
  EXPECT_EQ(rgb_at(frame, 399, 599), 0x0000ffu);
}

TEST(XCapture, AnUnknownMonitorFallsBackToTheFirst) {
  Xvfb server;
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  CaptureContext context;
  context.display = server.name();
  auto capture = make_capture_broker(context, "nosuch");
  capture->start();
  EXPECT_EQ(capture->next_frame().width, 800u);
  EXPECT_NE(logs.text().find("WARN brimvale_capture::win_dda: DDA: requested monitor not found; falling back to "
                             "primary monitor_id=\"nosuch\""),
            std::string::npos)
      << logs.text();
}

TEST(XCapture, PlainCaptureDrawsThePointerOnlyWhenShown) {
  Xvfb server;
  XClient client(server.name());
  client.fill(0, 0, 800, 600, 0xffffff);
  XWarpPointer(client.get(), None, client.root(), 0, 0, 0, 0, 200, 200);
  XSync(client.get(), False);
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
  EXPECT_EQ(pointer_pixels(capture->next_frame()), 0);
  shown = true;
  frame_where(*capture, [&](const CapturedFrame& f) { return pointer_pixels(f) > 0; });
}

}  // namespace
}  // namespace brimvale::capture
