// The headless session's own capture and encode loop, fed by the shared-section producer and
// checked with FFmpeg's decoder: what it publishes, when it opens a new encoder, and how it ends.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "brimvale/capture/select.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/idd_producer.hpp"
#include "h264_check.hpp"
#include "win/session/headless_capture_loop.hpp"

namespace brimvale::host_service::win::session {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::IddProducer;
using brimvale::testing::unique_idd_names;
using codec::test::H264Decoder;
using codec::test::solid_bgra;

const proto::HostInfo kTestHostInfo{"Linux", "6.1", 1, "Test", false};

HeadlessCaptureSource producer_source(const capture::IddNames& names) {
  capture::CaptureContext context;
  context.idd = names;
  return HeadlessCaptureSource{[context] { return capture::make_capture(context, std::nullopt); },
                               [] { return kTestHostInfo; }};
}

// The next item on the fan-out; fails the test after a bound that only catches a hang.
host_engine::SharedOutbound next_item(VideoFanoutReceiver& rx) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto got = rx.try_recv();
    if (auto* item = std::get_if<0>(&got)) return *item;
    if (std::holds_alternative<runtime::Closed>(got)) return nullptr;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no item on the fan-out";
      return nullptr;
    }
    std::this_thread::sleep_for(1ms);
  }
}

const proto::agent_event::Frame* frame_of(const host_engine::SharedOutbound& item) {
  if (!item) return nullptr;
  const auto* agent = std::get_if<host_engine::viewer_outbound::Agent>(item.get());
  return agent ? std::get_if<proto::agent_event::Frame>(&agent->event) : nullptr;
}

struct Rig {
  IddProducer producer{unique_idd_names()};
  SharedCaptureCells cells = std::make_shared<HeadlessCaptureCells>();
  HeadlessCaptureThread capture;  // joined before the producer goes
  VideoFanoutReceiver rx;
  Rig() : rx(start()) {}

  VideoFanoutReceiver start() {
    auto [tx, receiver] = make_video_fanout();
    capture = spawn_headless_capture_thread(std::move(tx), cells, producer_source(producer.names()));
    return std::move(receiver);
  }
  // Publishes one solid frame and returns the frame event it became (one packet per frame).
  proto::agent_event::Frame shoot(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
    const auto pixels = solid_bgra(w, h, std::size_t{w} * 4, shade, shade, shade);
    producer.publish(w, h, w * 4, pixels);
    const auto item = next_item(rx);
    const auto* frame = frame_of(item);
    if (frame == nullptr) {
      ADD_FAILURE() << "expected a frame event";
      return {};
    }
    return *frame;
  }
};

std::size_t count_lines(const log::CaptureLogs& logs, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(HeadlessCaptureLoop, HostInfoThenFramesOnTheSyntheticClockThatDecode) {
  log::CaptureLogs logs;
  Rig rig;
  const auto first = next_item(rig.rx);
  const auto* agent = first ? std::get_if<host_engine::viewer_outbound::Agent>(first.get()) : nullptr;
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->event, proto::AgentEvent(kTestHostInfo));

  H264Decoder decoder;
  struct Step {
    std::uint32_t w, h;
    std::uint8_t quality;  // stored before the frame
    std::uint64_t pts;
    bool keyframe;
  };
  const std::vector<Step> steps = {
      {64, 48, 2, 0, true},              // the session's first frame
      {64, 48, 2, 33'333, false},
      {64, 48, 7, 66'666, false},        // 7 reads as level 2: same encoder
      {64, 48, 0, 99'999, true},         // level change: new encoder, keyframe
      {64, 48, 0, 133'332, false},
      {96, 64, 0, 166'665, true},        // another size: new encoder, keyframe
      {96, 64, 0, 199'998, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    rig.cells->quality.store(s.quality);
    const auto frame = rig.shoot(s.w, s.h, static_cast<std::uint8_t>(40 + i * 20));
    EXPECT_EQ(frame.pts_us, s.pts);
    EXPECT_EQ(frame.keyframe, s.keyframe);
    const auto pictures = decoder.decode(frame.data);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, static_cast<int>(s.w));
    EXPECT_EQ(pictures[0].height, static_cast<int>(s.h));
  }
  EXPECT_EQ(count_lines(logs, "headless encoder initialised w=64 h=48 quality=2 bitrate_kbps=5000"), 1u);
  EXPECT_EQ(count_lines(logs, "headless encoder initialised w=64 h=48 quality=0 bitrate_kbps=1000"), 1u);
  EXPECT_EQ(count_lines(logs, "headless encoder initialised w=96 h=64 quality=0 bitrate_kbps=1000"), 1u);
  EXPECT_EQ(count_lines(logs, "headless capture frame stats frame_idx=1 w=64 h=48"), 1u);

  // A keyframe asked for by another party is the next frame.
  rig.cells->keyframe_request.store(true);
  EXPECT_TRUE(rig.shoot(96, 64, 200).keyframe);

  // Stopped: the frame being waited for is the last; the loop ends quietly and lets go of the fan-out.
  rig.cells->stop.store(true);
  rig.shoot(96, 64, 10);
  EXPECT_EQ(next_item(rig.rx), nullptr);
  EXPECT_EQ(count_lines(logs, "headless capture loop exited"), 0u);
  EXPECT_TRUE(rig.capture.stop());  // ended: joined, nothing abandoned
  EXPECT_EQ(count_lines(logs, "abandoning"), 0u);
}

// A back-end whose frame never comes until the test lets it; says when the loop is waiting in it.
class StalledCapture final : public capture::Capture {
 public:
  StalledCapture(std::shared_future<void> release, std::shared_ptr<std::promise<void>> entered)
      : release_(std::move(release)), entered_(std::move(entered)) {}
  void start() override {}
  capture::CapturedFrame next_frame() override {
    if (entered_) std::exchange(entered_, nullptr)->set_value();
    release_.wait();
    throw Error("released");
  }
  void stop() override {}

 private:
  std::shared_future<void> release_;
  std::shared_ptr<std::promise<void>> entered_;
};

TEST(HeadlessCaptureLoop, AThreadStuckInAFrameIsAbandonedAtTheBoundAndLogged) {
  log::CaptureLogs logs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> waiting = entered->get_future();
  auto [tx, rx] = make_video_fanout();
  auto cells = std::make_shared<HeadlessCaptureCells>();
  auto capture = spawn_headless_capture_thread(
      std::move(tx), cells,
      HeadlessCaptureSource{[released, entered] { return std::make_unique<StalledCapture>(released, entered); },
                            [] { return kTestHostInfo; }});
  ASSERT_NE(next_item(rx), nullptr);  // host info
  // Stopped only once the loop waits in its first frame: before that it would see the stop
  // and end by itself.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(capture.stop());
  EXPECT_TRUE(cells->stop.load());
  EXPECT_EQ(count_lines(logs, "headless capture thread didn't exit in 1s; abandoning"), 1u) << logs.text();
  // Let go, it still ends by itself, on what it holds.
  release.set_value();
  EXPECT_EQ(next_item(rx), nullptr);
  EXPECT_TRUE(capture.stop());  // nothing held any more
}

// A back-end whose start fails.
class UnstartableCapture final : public capture::Capture {
 public:
  void start() override { throw Error("display went away"); }
  capture::CapturedFrame next_frame() override { throw Error("not started"); }
  void stop() override {}
};

TEST(HeadlessCaptureLoop, EachFailureEndsTheLoopWithItsContext) {
  struct Case {
    std::string name;
    std::function<HeadlessCaptureSource(IddProducer&)> source;
    std::function<void(IddProducer&)> produce;  // before the loop runs
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no back-end",
       [](IddProducer&) {
         return HeadlessCaptureSource{[]() -> std::unique_ptr<capture::Capture> { throw Error("no back-end"); },
                                      [] { return kTestHostInfo; }};
       },
       [](IddProducer&) {}, "headless capture loop exited error=open capture: no back-end"},
      {"back-end does not start",
       [](IddProducer&) {
         return HeadlessCaptureSource{[] { return std::make_unique<UnstartableCapture>(); }, [] { return kTestHostInfo; }};
       },
       [](IddProducer&) {}, "headless capture loop exited error=start capture: display went away"},
      {"frame refused",
       [](IddProducer& p) { return producer_source(p.names()); },
       [](IddProducer& p) {
         p.set_format(7);
         p.publish(64, 48, 256, solid_bgra(64, 48, 256, 1, 2, 3));
       },
       "headless capture loop exited error=next_frame: IDD producer emitted unsupported format: 7"},
      {"no encoder for the size",
       [](IddProducer& p) { return producer_source(p.names()); },
       [](IddProducer& p) { p.publish(8, 8, 32, solid_bgra(8, 8, 32, 0, 0, 0)); },
       "headless capture loop exited error=create encoder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs;
    IddProducer producer(unique_idd_names());
    c.produce(producer);
    auto [tx, rx] = make_video_fanout();
    headless_capture_loop(std::move(tx), std::make_shared<HeadlessCaptureCells>(), c.source(producer));
    EXPECT_EQ(count_lines(logs, c.logged), 1u) << logs.text();
  }
}

TEST(HeadlessCaptureLoop, StatisticsOfABlackFrame) {
  log::CaptureLogs logs;
  IddProducer producer(unique_idd_names());
  producer.publish(8, 8, 32, solid_bgra(8, 8, 32, 0, 0, 0));  // too small to encode: the loop ends after it
  auto [tx, rx] = make_video_fanout();
  headless_capture_loop(std::move(tx), std::make_shared<HeadlessCaptureCells>(), producer_source(producer.names()));
  EXPECT_EQ(count_lines(logs, "headless capture frame stats frame_idx=1 w=8 h=8 min_v=0 max_v=0 nonzero=0 total=64 "
                              "pct_nonzero=0.00"),
            1u)
      << logs.text();
}

}  // namespace
}  // namespace brimvale::host_service::win::session
