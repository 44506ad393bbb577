#include "brimvale/host_session/capture_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "h264_check.hpp"
#include "loop_harness.hpp"

namespace brimvale::host_session {
namespace {

using test::dead_step;
using test::frame_step;
using test::idle_step;
using test::TestPlatform;
namespace ae = proto::agent_event;

struct LoopRun {
  CaptureLoopContext context;
  TestPlatform host{context};
  log::CaptureLogs logs;

  // Runs the loop to its end; the error text when it failed.
  std::optional<std::string> run() {
    try {
      run_capture_loop(context, host, host, host.clock);
      return std::nullopt;
    } catch (const std::exception& e) {
      return describe(e);
    }
  }

  std::size_t count(std::string_view needle) const {
    const auto lines = logs.lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  std::vector<proto::EncoderInfo> encoder_infos() const {
    std::vector<proto::EncoderInfo> out;
    for (const auto& e : host.events) {
      if (const auto* info = std::get_if<proto::EncoderInfo>(&e)) out.push_back(*info);
    }
    return out;
  }
};

// Decodes every frame event in order; the pictures the decoder gave.
std::vector<codec::test::DecodedPicture> decode_all(const std::vector<ae::Frame>& frames) {
  codec::test::H264Decoder decoder;
  std::vector<codec::test::DecodedPicture> pictures;
  for (const auto& f : frames) {
    for (auto& p : decoder.decode(f.data)) pictures.push_back(std::move(p));
  }
  for (auto& p : decoder.finish()) pictures.push_back(std::move(p));
  return pictures;
}

TEST(CaptureLoop, KnownFramesBecomeDecodableH264WithGrowingTimeStamps) {
  LoopRun r;
  for (int i = 0; i < 20; ++i) r.host.script.push_back(i % 4 == 3 ? idle_step() : frame_step(320, 240));
  ASSERT_EQ(r.run(), std::nullopt);

  // Host information first, then the encoder, then the packets.
  ASSERT_GE(r.host.events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<proto::HostInfo>(r.host.events[0]));
  EXPECT_EQ(std::get<proto::EncoderInfo>(r.host.events[1]), (proto::EncoderInfo{"libx264", false}));
  const auto frames = r.host.frames();
  ASSERT_EQ(frames.size(), 15u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].pts_us, i * kPtsStepUs) << i;
    EXPECT_EQ(frames[i].keyframe, i == 0) << i;
  }
  const auto pictures = decode_all(frames);
  ASSERT_EQ(pictures.size(), 15u);
  for (const auto& p : pictures) {
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
  }
  // The moving bar: the picture of the third frame is lit where the bar was (columns 16..55).
  EXPECT_GT(pictures[2].luma[120 * 320 + 30], 180);
  EXPECT_LT(pictures[2].luma[120 * 320 + 200], 80);

  // The input thread and the cursor loop learn the captured monitor once, at the start.
  EXPECT_EQ(r.host.active_monitor_sent, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(r.context.active_monitor_rect->get(), test::kPrimaryRect);
  EXPECT_EQ(r.host.made, (std::vector<std::string>{"capture:primary"}));
  EXPECT_EQ(r.host.log.back(), "destroyed:capture:primary");
  EXPECT_TRUE(r.host.sleeps.empty()) << "the normal path never sleeps";
}

// The host hears once that the start is done (the monitor's rectangle published and the
// scanner started, its first scan stored) before anything is pulled, and once more before the
// first picture is queued.
TEST(CaptureLoop, HostHearsOfTheStartAndOfTheFirstPicture) {
  LoopRun r;
  r.host.script = {idle_step(), frame_step(), frame_step()};
  ASSERT_FALSE(r.run());
  const auto& log = r.host.log;
  EXPECT_EQ(std::count(log.begin(), log.end(), "before first frame, 0 frames queued"), 1)
      << fmt::format("{}", fmt::join(log, " | "));
  EXPECT_EQ(r.host.frames().size(), 2u);
  const auto started = std::find(log.begin(), log.end(), "started with rect 1920x1080");
  ASSERT_NE(started, log.end()) << fmt::format("{}", fmt::join(log, " | "));
  EXPECT_EQ(std::count(log.begin(), log.end(), "started with rect 1920x1080"), 1);
  EXPECT_LT(std::find(log.begin(), log.end(), "scanner started"), started);
  EXPECT_GT(std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("pull:", 0) == 0; }),
            started);
}

// The encoder opens at the monitor's size beside the start, while the first frame is still
// being read (nothing waits for that frame to open it); a first frame of that size is encoded
// by it, one of another size by a new one. Either way the viewer hears of one encoder, the one
// its pictures come from.
TEST(CaptureLoop, EncoderOpensAtTheMonitorSizeBeforeTheFirstFrameArrives) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t opens;
  };
  for (const Case c : {Case{1920, 1080, 1}, Case{320, 240, 2}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    LoopRun r;
    std::size_t opened_before_first_frame = 0;
    // The first frame is held back until the encoder has opened (bounded).
    const auto wait_for_open = [&](CaptureLoopContext&) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (r.count("encoder opened") == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      opened_before_first_frame = r.count("encoder opened");
    };
    r.host.script = {frame_step(c.width, c.height, wait_for_open), frame_step(c.width, c.height)};
    ASSERT_FALSE(r.run());
    EXPECT_EQ(opened_before_first_frame, 1u) << r.logs.text();
    EXPECT_EQ(r.count("encoder opened"), c.opens) << r.logs.text();
    EXPECT_EQ(r.count("encoder initialised"), 1u) << r.logs.text();
    EXPECT_EQ(r.count(fmt::format("encoder initialised w={} h={}", c.width, c.height)), 1u) << r.logs.text();
    EXPECT_EQ(r.encoder_infos().size(), 1u);
    const auto frames = r.host.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_EQ(decode_all(frames).size(), 2u);
  }
}

TEST(CaptureLoop, QualityPresetsGiveTheirBitRates) {
  struct Case {
    std::uint8_t quality;
    std::uint32_t kbps;
  };
  constexpr int kFrames = 90;  // three seconds at 30 frames per second
  for (const Case c : {Case{0, 1000}, Case{1, 2500}, Case{2, 5000}, Case{7, 5000}}) {
    LoopRun r;
    r.context.quality = c.quality;
    // Incompressible pictures make the encoder spend what its rate control allows.
    for (int i = 0; i < kFrames; ++i) r.host.script.push_back(test::noise_step(640, 360));
    ASSERT_EQ(r.run(), std::nullopt);
    EXPECT_EQ(r.count("encoder initialised w=640 h=360 quality=" + std::to_string(c.quality > 2 ? 2 : c.quality) +
                      " bitrate_kbps=" + std::to_string(c.kbps) + " backend=\"libx264\" hardware=false"),
              1u)
        << r.logs.text();
    std::size_t bytes = 0;
    for (const auto& f : r.host.frames()) bytes += f.data.size();
    const double kbps = static_cast<double>(bytes) * 8 / 1000 / (kFrames / 30.0);
    EXPECT_GT(kbps, c.kbps * 0.6) << "quality " << int(c.quality);
    EXPECT_LT(kbps, c.kbps * 1.4) << "quality " << int(c.quality);
  }
}

TEST(CaptureLoop, QualityChangeRecyclesTheEncoderOnlyWhenTheRateChanges) {
  LoopRun r;
  r.context.quality = 9;  // read as high
  r.host.script.push_back(frame_step());
  r.host.script.push_back(frame_step(320, 240, [](CaptureLoopContext& c) { c.quality = 2; }));  // still high
  r.host.script.push_back(frame_step(320, 240, [](CaptureLoopContext& c) { c.quality = 0; }));
  r.host.script.push_back(frame_step());
  ASSERT_EQ(r.run(), std::nullopt);
  EXPECT_EQ(r.encoder_infos().size(), 2u);
  EXPECT_EQ(r.count("bitrate_kbps=5000"), 1u);
  EXPECT_EQ(r.count("bitrate_kbps=1000"), 1u);
  const auto frames = r.host.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ((std::vector<bool>{frames[0].keyframe, frames[1].keyframe, frames[2].keyframe, frames[3].keyframe}),
            (std::vector<bool>{true, false, true, false}));
  // The time stamps go on across the new encoder.
  EXPECT_EQ(frames[3].pts_us, 3 * kPtsStepUs);
  EXPECT_EQ(decode_all(frames).size(), 4u);
}

TEST(CaptureLoop, KeyframeRequestGivesAnIdrPicture) {
  LoopRun r;
  for (int i = 0; i < 8; ++i) {
    r.host.script.push_back(frame_step(320, 240, [i](CaptureLoopContext& c) {
      if (i == 5) c.keyframe_request = true;
    }));
  }
  ASSERT_EQ(r.run(), std::nullopt);
  const auto frames = r.host.frames();
  ASSERT_EQ(frames.size(), 8u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool key = i == 0 || i == 5;
    EXPECT_EQ(frames[i].keyframe, key) << i;
    EXPECT_EQ(codec::test::has_idr_slice(frames[i].data), key) << i;
  }
  EXPECT_FALSE(r.context.keyframe_request.load());
  // A decoder that joins at the requested key frame starts there.
  codec::test::H264Decoder late;
  auto pictures = late.decode(frames[5].data);
  for (auto& p : late.finish()) pictures.push_back(std::move(p));
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(pictures[0].key_frame);
}

TEST(CaptureLoop, DeadCaptureIsRebuiltAfterFiveErrorsInARow) {
  LoopRun r;
  r.host.script.push_back(frame_step());
  for (int i = 0; i < 4; ++i) r.host.script.push_back(dead_step());
  r.host.script.push_back(frame_step());  // resets the count
  for (int i = 0; i < 5; ++i) r.host.script.push_back(dead_step());
  r.host.script.push_back(frame_step());
  ASSERT_EQ(r.run(), std::nullopt);
  EXPECT_EQ(r.count("WARN brimvale_host_session::capture_loop: capture thread died (channel disconnected); will "
                    "rebuild error=frame wait: channel is empty and sending half is closed consecutive_capture_errors=4"),
            2u)
      << r.logs.text();
  EXPECT_EQ(r.count("rebuilding capture (selector will reprobe DDA / BitBlt) consecutive_capture_errors=5"), 1u);
  EXPECT_EQ(r.host.made, (std::vector<std::string>{"capture:primary", "capture:primary"}));
  EXPECT_EQ(r.host.sleeps, std::vector<std::chrono::milliseconds>(9, kDeadCaptureBackoff));
  // The rebuilt back-end's first frame starts a new stream with a key frame.
  const auto frames = r.host.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[2].keyframe);
  EXPECT_EQ(r.encoder_infos().size(), 2u);
  EXPECT_EQ(decode_all(frames).size(), 3u);
}

TEST(CaptureLoop, RebuildGivesUpAfterFifteenFailedAttempts) {
  struct Case {
    bool make_fails;  // else start fails
    std::string warning;
  };
  for (const Case& c : {Case{true, "make_capture failed during rebuild; retrying"},
                        Case{false, "capture.start() failed during rebuild; retrying"}}) {
    LoopRun r;
    for (int i = 0; i < 5; ++i) r.host.script.push_back(dead_step());
    // The first back-end is made and started; every rebuild attempt fails.
    r.host.make_fails.push_back(false);
    r.host.start_fails.push_back(false);
    for (int i = 0; i < 15; ++i) (c.make_fails ? r.host.make_fails : r.host.start_fails).push_back(true);
    const auto before = r.host.clock.steady_now();
    EXPECT_EQ(r.run(), "capture rebuild failed after 15 attempts");
    EXPECT_EQ(r.count(c.warning), 15u) << r.logs.text();
    EXPECT_EQ(r.count("rebuild_attempts=15"), 1u);
    // Five 200 ms pauses for the errors, then 14 between the attempts.
    EXPECT_EQ(r.host.clock.steady_now() - before, std::chrono::milliseconds(19 * 200));
    EXPECT_TRUE(r.host.frames().empty());
  }
}

TEST(CaptureLoop, IdleScreenIsAskedAgainAtOnce) {
  LoopRun r;
  for (int i = 0; i < 6; ++i) r.host.script.push_back(idle_step());
  r.host.script.push_back(frame_step());
  ASSERT_EQ(r.run(), std::nullopt);
  EXPECT_TRUE(r.host.sleeps.empty());
  EXPECT_EQ(r.host.made.size(), 1u);
  EXPECT_EQ(r.host.frames().size(), 1u);
}

// A viewer that comes while the screen is still asks for a keyframe and gets no new frame from
// the back-end: the loop encodes the last picture again as that keyframe, since it is what the
// screen still shows. Without a keyframe request an idle screen sends nothing.
TEST(CaptureLoop, KeyframeRequestOnAnIdleScreenSendsTheLastPictureAsAKeyframe) {
  LoopRun r;
  r.host.script.push_back(frame_step(320, 240));
  r.host.script.push_back(frame_step(320, 240));
  r.host.script.push_back(idle_step());
  r.host.script.push_back(idle_step([](CaptureLoopContext& c) { c.keyframe_request = true; }));
  r.host.script.push_back(idle_step());
  r.host.script.push_back(frame_step(320, 240));
  ASSERT_EQ(r.run(), std::nullopt);
  const auto frames = r.host.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ((std::vector<bool>{frames[0].keyframe, frames[1].keyframe, frames[2].keyframe, frames[3].keyframe}),
            (std::vector<bool>{true, false, true, false}));
  EXPECT_TRUE(codec::test::has_idr_slice(frames[2].data));
  EXPECT_FALSE(r.context.keyframe_request.load());
  // A decoder that starts at the repeated picture shows the last frame the screen gave.
  codec::test::H264Decoder late;
  auto pictures = late.decode(frames[2].data);
  for (auto& p : late.finish()) pictures.push_back(std::move(p));
  ASSERT_EQ(pictures.size(), 1u);
  const auto all = decode_all(frames);
  ASSERT_EQ(all.size(), 4u);
  auto distance = [](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += std::abs(int{a[i]} - int{b[i]});
    return sum / static_cast<double>(std::max<std::size_t>(1, a.size()));
  };
  EXPECT_LT(distance(pictures[0].luma, all[1].luma), 2.0);
  EXPECT_GT(distance(pictures[0].luma, all[0].luma), 2.0) << "the second picture differs from the first";
}

TEST(CaptureLoop, SecureDesktopSwitchesToThePlainCaptureOnThePrimaryMonitor) {
  LoopRun r;
  r.context.selected_monitor.set("\\\\.\\DISPLAY2");
  const auto half_second = [](TestPlatform& host, bool secure) {
    return [&host, secure](CaptureLoopContext&) {
      host.clock.advance(kDesktopCheckInterval);
      host.secure_desktop = secure;
    };
  };
  const auto made = [&r](std::size_t n) { return [&r, n] { return r.host.made.size() == n; }; };
  r.host.script.push_back(frame_step());
  r.host.script.push_back(frame_step(320, 240, half_second(r.host, true)));
  r.host.script.push_back(test::until_step(made(2)));
  r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext& c) {
    // On the secure desktop the primary monitor is the active one.
    EXPECT_EQ(c.active_monitor_rect->get(), test::kPrimaryRect);
  }));
  r.host.script.push_back(frame_step(320, 240, half_second(r.host, false)));
  r.host.script.push_back(test::until_step(made(3)));
  r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext& c) {
    EXPECT_EQ(c.active_monitor_rect->get(), test::kSideRect);
  }));
  ASSERT_EQ(r.run(), std::nullopt);
  EXPECT_EQ(r.host.made,
            (std::vector<std::string>{"capture:\\\\.\\DISPLAY2", "secure", "capture:\\\\.\\DISPLAY2"}));
  EXPECT_EQ(r.host.active_monitor_sent,
            (std::vector<std::optional<std::string>>{"\\\\.\\DISPLAY2", std::nullopt, "\\\\.\\DISPLAY2"}));
  EXPECT_EQ(r.count("secure=true"), 1u);
  EXPECT_EQ(r.count("secure=false"), 1u);
  const auto frames = r.host.frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ((std::vector<bool>{frames[0].keyframe, frames[1].keyframe, frames[2].keyframe, frames[3].keyframe,
                               frames[4].keyframe}),
            (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(r.encoder_infos().size(), 3u);
}

TEST(CaptureLoop, FallbackThatDidNotStartPausesInsteadOfSpinning) {
  LoopRun r;
  r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext&) {
    r.host.clock.advance(kDesktopCheckInterval);
    r.host.secure_desktop = true;
    r.host.secure_capture_failures = 1;
    r.host.start_fails.push_back(true);  // the fallback does not start either
  }));
  // The switch and its fallback are made once the reading lands. The unstarted fallback
  // answers without the script; once a later reading (500 ms on) can start the secure
  // capture, the script goes on.
  r.host.script.push_back(test::until_step([&] { return r.host.made.size() >= 3; }));
  r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext& c) {
    EXPECT_EQ(c.active_monitor_rect->get(), test::kPrimaryRect);
  }));
  ASSERT_EQ(r.run(), std::nullopt) << r.logs.text();
  // Not started: each pull of it pauses.
  EXPECT_GE(r.host.pulls_unstarted, 1u);
  EXPECT_EQ(static_cast<std::size_t>(std::count(r.host.sleeps.begin(), r.host.sleeps.end(), kDeadCaptureBackoff)),
            r.host.pulls_unstarted);
  EXPECT_EQ(r.count("backend switch on desktop transition failed; will retry error=start refused: secure secure=true"),
            1u)
      << r.logs.text();
  EXPECT_EQ(r.host.made, (std::vector<std::string>{"capture:primary", "secure", "capture:primary", "secure"}))
      << "first attempt, its fallback, then the retry at the next check";
  EXPECT_EQ(r.host.frames().size(), 2u);
}

// Reading the input desktop is a system round trip (on this host a few loginctl runs); it is
// made on a thread of its own, never on the thread that captures and encodes.
TEST(CaptureLoop, TheInputDesktopIsReadOffTheEncodeThread) {
  LoopRun r;
  const auto encode_thread = std::this_thread::get_id();
  r.host.script.push_back(frame_step());
  for (int i = 0; i < 3; ++i) {
    r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext&) { r.host.clock.advance(kDesktopCheckInterval); }));
  }
  r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext&) {
    r.host.clock.advance(kDesktopCheckInterval);
    r.host.secure_desktop = true;
  }));
  r.host.script.push_back(test::until_step([&] { return r.host.made.size() == 2; }));
  r.host.script.push_back(frame_step());
  ASSERT_EQ(r.run(), std::nullopt) << r.logs.text();
  EXPECT_EQ(r.host.made, (std::vector<std::string>{"capture:primary", "secure"}));
  const auto threads = r.host.desktop_read_threads();
  ASSERT_FALSE(threads.empty());
  for (const auto& thread : threads) EXPECT_NE(thread, encode_thread);
}

// A reading that takes long (loginctl on a loaded machine) holds no frame back: the frames go
// on while it runs, and its answer is acted on when it comes.
TEST(CaptureLoop, ASlowDesktopReadingHoldsNoFrameBack) {
  LoopRun r;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> waited_out{false};
  r.host.read_desktop = [&] {
    if (released.wait_for(std::chrono::seconds(2)) != std::future_status::ready) waited_out = true;
    return true;
  };
  r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext&) { r.host.clock.advance(kDesktopCheckInterval); }));
  for (int i = 0; i < 5; ++i) r.host.script.push_back(frame_step());
  r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext&) { release.set_value(); }));
  r.host.script.push_back(test::until_step([&] { return r.host.made.size() == 2; }));
  r.host.script.push_back(frame_step());
  ASSERT_EQ(r.run(), std::nullopt) << r.logs.text();
  EXPECT_FALSE(waited_out) << "the frames waited for the reading";
  EXPECT_EQ(r.host.frames().size(), 8u);
  EXPECT_EQ(r.host.made, (std::vector<std::string>{"capture:primary", "secure"}));
}

TEST(CaptureLoop, MonitorSwitchTellsTheInputThreadAndListsTheMonitors) {
  struct Case {
    std::optional<std::string> selected;
    std::vector<bool> is_selected;
    std::optional<MonitorRect> rect;
  };
  const std::vector<Case> cases{
      {"\\\\.\\DISPLAY2", {false, true}, test::kSideRect},
      {"\\\\.\\display2", {true, false}, std::nullopt},  // ids differ in case: unknown, primary marked
      {"\\\\.\\DISPLAY9", {true, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    LoopRun r;
    r.host.script.push_back(frame_step());
    r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext& ctx) { ctx.selected_monitor.set(c.selected); }));
    r.host.script.push_back(frame_step());
    ASSERT_EQ(r.run(), std::nullopt);
    EXPECT_EQ(r.host.active_monitor_sent, (std::vector<std::optional<std::string>>{std::nullopt, c.selected}));
    EXPECT_EQ(r.context.active_monitor_rect->get(), c.rect);
    std::vector<proto::MonitorList> lists;
    for (const auto& e : r.host.events) {
      if (const auto* m = std::get_if<ae::MonitorsChanged>(&e)) lists.push_back(m->list);
    }
    ASSERT_EQ(lists.size(), 1u);
    std::vector<bool> marks;
    for (const auto& m : lists[0].monitors) marks.push_back(m.is_selected);
    EXPECT_EQ(marks, c.is_selected) << *c.selected;
    EXPECT_EQ(r.host.made[1], "capture:" + *c.selected);
    EXPECT_EQ(std::count(r.host.log.begin(), r.host.log.end(), "cursor refreshed"), 1);
    // The new back-end's first frame is a key frame of a new encoder.
    EXPECT_TRUE(r.host.frames().at(2).keyframe);
    EXPECT_EQ(r.encoder_infos().size(), 2u);
  }
}

TEST(CaptureLoop, SelectingTheSameMonitorAgainDoesNothing) {
  LoopRun r;
  r.context.selected_monitor.set("\\\\.\\DISPLAY1");
  r.host.script.push_back(frame_step());
  r.host.script.push_back(frame_step(320, 240, [](CaptureLoopContext& c) { c.selected_monitor.set("\\\\.\\DISPLAY1"); }));
  r.host.script.push_back(frame_step());
  ASSERT_EQ(r.run(), std::nullopt);
  EXPECT_EQ(r.host.made.size(), 1u);
  EXPECT_EQ(r.host.active_monitor_sent.size(), 1u);
  EXPECT_EQ(r.encoder_infos().size(), 1u);
}

TEST(CaptureLoop, CaptureScaleResizesTheStream) {
  LoopRun r;
  r.host.script.push_back(frame_step(640, 360));
  r.host.script.push_back(frame_step(640, 360, [](CaptureLoopContext& c) { c.capture_scale.set(CaptureScale{320, 180}); }));
  r.host.script.push_back(frame_step(640, 360));
  // A scale equal to the native size still goes through the scaler.
  r.host.script.push_back(frame_step(640, 360, [](CaptureLoopContext& c) { c.capture_scale.set(CaptureScale{640, 360}); }));
  ASSERT_EQ(r.run(), std::nullopt);
  EXPECT_EQ(r.count("output dims changed; recycling encoder from=640x360 to_w=320 to_h=180"), 1u) << r.logs.text();
  EXPECT_EQ(r.count("output dims changed; recycling encoder from=320x180 to_w=640 to_h=360"), 1u);
  const auto pictures = decode_all(r.host.frames());
  ASSERT_EQ(pictures.size(), 4u);
  EXPECT_EQ(std::make_pair(pictures[0].width, pictures[0].height), std::make_pair(640, 360));
  EXPECT_EQ(std::make_pair(pictures[1].width, pictures[1].height), std::make_pair(320, 180));
  EXPECT_EQ(std::make_pair(pictures[2].width, pictures[2].height), std::make_pair(320, 180));
  EXPECT_EQ(std::make_pair(pictures[3].width, pictures[3].height), std::make_pair(640, 360));
}

TEST(CaptureLoop, ScaleThatNoEncoderTakesFallsBackToTheNativeSize) {
  LoopRun r;
  r.context.capture_scale.set(CaptureScale{8, 8});
  r.host.script.push_back(frame_step(320, 240));
  r.host.script.push_back(frame_step(320, 240));
  ASSERT_EQ(r.run(), std::nullopt);
  EXPECT_EQ(r.count("ERROR brimvale_host_session::capture_loop: encoder rebuild FAILED; reverting capture_scale to "
                    "native and continuing error=encoder dims too small: 8x8 (libx264) attempted_w=8 attempted_h=8"),
            1u)
      << r.logs.text();
  EXPECT_EQ(r.context.capture_scale.get(), std::nullopt);
  EXPECT_EQ(r.host.sleeps, (std::vector<std::chrono::milliseconds>{kEncoderOpenFailureBackoff}));
  const auto frames = r.host.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_EQ(frames[0].pts_us, 0u);
  const auto pictures = decode_all(frames);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].width, 320);
}

TEST(CaptureLoop, FrameWithAStrideBelowItsRowIsDroppedAndTheStreamGoesOn) {
  struct Case {
    std::optional<CaptureScale> scale;
    std::string warning;
  };
  const std::vector<Case> cases{
      {std::nullopt, "encode_bgra failed; tearing down encoder for next-frame rebuild error=stride 1276 is below the "
                     "row of 320 pixels (1280 bytes)"},
      {CaptureScale{160, 120}, "Lanczos scale failed; nearest-neighbour fallback for this frame error=stride 1276 is "
                               "below the row of 320 pixels (1280 bytes)"},
  };
  for (const auto& c : cases) {
    LoopRun r;
    r.context.capture_scale.set(c.scale);
    r.host.script.push_back(frame_step());
    r.host.script.push_back(test::Step{test::Step::Kind::Frame, 320, 240, 319 * 4, {}});
    r.host.script.push_back(frame_step());
    ASSERT_EQ(r.run(), std::nullopt);
    EXPECT_EQ(r.count(c.warning), 1u) << r.logs.text();
    const auto frames = r.host.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].pts_us, kPtsStepUs);
    EXPECT_EQ(decode_all(frames).size(), 2u);
  }
}

TEST(CaptureLoop, PrivateWindowsArePaintedBlackBeforeEncoding) {
  LoopRun r;
  r.host.blackout = MonitorRect{160, 0, 160, 240};  // the right half
  r.host.script.push_back(frame_step(320, 240));
  ASSERT_EQ(r.run(), std::nullopt);
  const auto pictures = decode_all(r.host.frames());
  ASSERT_EQ(pictures.size(), 1u);
  // The frame's dark field is luma ~52 and its bar (columns 0..39) ~213; the masked half is ~16.
  EXPECT_GT(pictures[0].luma[120 * 320 + 20], 180);
  EXPECT_NEAR(pictures[0].luma[120 * 320 + 100], 52, 8);
  EXPECT_LT(pictures[0].luma[120 * 320 + 250], 24);
}

// The first scan runs beside the back-end's start and may land after the first frame was
// read: that frame waits for it and is masked by what it found, not blacked out whole.
TEST(CaptureLoop, FirstFrameWaitsForAFirstScanThatLandsAfterIt) {
  LoopRun r;
  r.host.first_scan_late = true;
  r.host.blackout = MonitorRect{160, 0, 160, 240};  // the right half
  r.host.script.push_back(frame_step(320, 240));
  ASSERT_EQ(r.run(), std::nullopt);
  const auto pictures = decode_all(r.host.frames());
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_GT(pictures[0].luma[120 * 320 + 20], 180) << "the first picture is masked whole";
  EXPECT_LT(pictures[0].luma[120 * 320 + 250], 24) << "the private window shows";
}

TEST(CaptureLoop, MaskFollowsTheScansAndOutlivesAStalledScanner) {
  LoopRun r;
  r.host.blackout = MonitorRect{160, 0, 160, 240};  // the right half
  r.host.script.push_back(frame_step(320, 240));
  // No scan for 1.5 s: the last rectangles still mask.
  r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext&) { r.host.clock.advance(std::chrono::milliseconds(1500)); }));
  // The window has gone: the next scan finds nothing.
  r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext&) {
    capture::store_blackout_rects(*r.host.blackout_cache, {}, r.host.clock);
  }));
  ASSERT_EQ(r.run(), std::nullopt);
  const auto pictures = decode_all(r.host.frames());
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_LT(pictures[0].luma[120 * 320 + 250], 24);
  EXPECT_LT(pictures[1].luma[120 * 320 + 250], 24);
  EXPECT_NEAR(pictures[2].luma[120 * 320 + 250], 52, 8);
  EXPECT_EQ(r.count("blackout scanner stalled; masking with the last rectangles found"), 1u) << r.logs.text();
}

// Until a scan has found where the private windows are, no picture leaves unmasked.
TEST(CaptureLoop, UntilAScanSucceedsFramesLeaveBlack) {
  LoopRun r;
  r.host.first_scan_fails = true;
  r.host.script.push_back(frame_step(320, 240));
  r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext&) {
    capture::store_blackout_rects(*r.host.blackout_cache, {}, r.host.clock);
  }));
  ASSERT_EQ(r.run(), std::nullopt);
  const auto pictures = decode_all(r.host.frames());
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_LT(pictures[0].luma[120 * 320 + 20], 24);
  EXPECT_LT(pictures[0].luma[120 * 320 + 250], 24);
  EXPECT_GT(pictures[1].luma[120 * 320 + 20], 180);
  EXPECT_NEAR(pictures[1].luma[120 * 320 + 250], 52, 8);
}

TEST(CaptureLoop, PausedLoopPullsAndDropsFrames) {
  LoopRun r;
  r.host.script.push_back(frame_step());
  r.host.script.push_back(frame_step(320, 240, [](CaptureLoopContext& c) { c.paused = true; }));
  r.host.script.push_back(frame_step());
  r.host.script.push_back(frame_step(320, 240, [](CaptureLoopContext& c) { c.paused = false; }));
  r.host.script.push_back(frame_step());
  ASSERT_EQ(r.run(), std::nullopt);
  const auto frames = r.host.frames();
  // The frame pulled while pausing and the one pulled while paused were dropped; resuming
  // forces no key frame.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ((std::vector<bool>{frames[0].keyframe, frames[1].keyframe, frames[2].keyframe}),
            (std::vector<bool>{true, false, false}));
  EXPECT_EQ(r.host.sleeps, std::vector<std::chrono::milliseconds>(2, kPausedPullInterval));
  EXPECT_EQ(r.encoder_infos().size(), 1u);
}

TEST(CaptureLoop, ClosedOutboundQueueEndsTheLoopNormally) {
  LoopRun r;
  r.host.outbound_capacity = 4;  // host info, encoder info, two packets
  for (int i = 0; i < 5; ++i) r.host.script.push_back(frame_step());
  ASSERT_EQ(r.run(), std::nullopt);
  EXPECT_EQ(r.host.frames().size(), 2u);
  EXPECT_EQ(r.host.frames_delivered, 3u);
  EXPECT_EQ(r.count("INFO brimvale_host_session::capture_loop: outbound channel closed; capture stopping"), 1u);
  EXPECT_EQ(r.host.log.back(), "destroyed:capture:primary");
}

TEST(CaptureLoop, StartFailuresEndTheLoopWithTheirError) {
  struct Case {
    std::function<void(TestPlatform&)> arrange;
    std::string error;
    std::size_t events;
  };
  const std::vector<Case> cases{
      {[](TestPlatform& h) { h.make_fails.push_back(true); }, "no back-end for capture:primary", 0},
      {[](TestPlatform& h) { h.start_fails.push_back(true); }, "start refused: capture:primary", 0},
      {[](TestPlatform& h) { h.scanner_fails = true; }, "spawn blackout scanner thread: thread refused", 0},
  };
  for (const auto& c : cases) {
    LoopRun r;
    c.arrange(r.host);
    r.host.script.push_back(frame_step());
    EXPECT_EQ(r.run(), c.error);
    EXPECT_EQ(r.host.events.size(), c.events);
    EXPECT_TRUE(r.host.frames().empty());
  }
}

TEST(CaptureLoop, FailedMonitorSwitchEndsTheLoop) {
  LoopRun r;
  r.host.script.push_back(frame_step(320, 240, [&](CaptureLoopContext& c) {
    c.selected_monitor.set("\\\\.\\DISPLAY2");
    r.host.make_fails.push_back(true);
  }));
  EXPECT_EQ(r.run(), "no back-end for capture:\\\\.\\DISPLAY2");
  EXPECT_EQ(r.count("switching capture to new monitor old=none new=\"\\\\\\\\.\\\\DISPLAY2\""), 1u) << r.logs.text();
}

}  // namespace
}  // namespace brimvale::host_session
