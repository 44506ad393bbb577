// The shared-section reader against the test producer: header and sequence rules, the
// limits on frames, and the time limits and stall reports on a scripted clock.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/capture/capture.hpp"
#include "brimvale/capture/idd_layout.hpp"
#include "brimvale/capture/select.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clock.hpp"
#include "brimvale/testing/error_text.hpp"
#include "brimvale/testing/idd_producer.hpp"

namespace brimvale::capture {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::error_text;
using brimvale::testing::IddProducer;

// A clock that answers the given seconds after its epoch, one per reading, and then keeps
// answering the last one.
class ScriptedClock final : public platform::Clock {
 public:
  explicit ScriptedClock(std::vector<int> seconds) : seconds_(seconds.begin(), seconds.end()) {}
  std::chrono::steady_clock::time_point steady_now() const override {
    std::unique_lock lock(mutex_);
    const int s = seconds_.front();
    if (seconds_.size() > 1) seconds_.pop_front();
    const std::size_t reading = readings_++;
    lock.unlock();
    if (action_ && reading == action_index_) action_();
    return std::chrono::steady_clock::time_point(std::chrono::seconds(s));
  }
  std::chrono::system_clock::time_point system_now() const override { return {}; }

  // Runs `action` on the reader's thread when it takes reading number `index` (from 0),
  // before the reading returns.
  void on_reading(std::size_t index, std::function<void()> action) {
    action_index_ = index;
    action_ = std::move(action);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<int> seconds_;
  mutable std::size_t readings_ = 0;
  std::size_t action_index_ = 0;
  std::function<void()> action_;
};

struct IddFixture {
  explicit IddFixture(const platform::Clock* clock = nullptr, std::size_t bytes = kIddViewBytes)
      : producer(brimvale::testing::unique_idd_names(), bytes) {
    context.idd = producer.names();
    context.clock = clock;
  }
  std::unique_ptr<Capture> open() { return make_capture(context, std::nullopt); }

  IddProducer producer;
  CaptureContext context;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

TEST(IddCapture, DeliversThePublishedFrameWithItsStride) {
  IddFixture f;
  auto capture = f.open();
  capture->start();
  const auto pixels = pattern(3 * 12, 1);  // 2 x 3 pixels, rows of 12 bytes
  f.producer.publish(2, 3, 12, pixels);
  const CapturedFrame frame = capture->next_frame();
  EXPECT_EQ(frame.width, 2u);
  EXPECT_EQ(frame.height, 3u);
  EXPECT_EQ(frame.stride, 12u);
  EXPECT_EQ(frame.data, pixels);
}

TEST(IddCapture, OpenRefusesABadSection) {
  struct Case {
    const char* what;
    std::uint32_t magic;
    std::uint32_t version;
    std::size_t bytes;
    std::string expected;
  };
  const std::string prefix = "IDD section present but open failed; not falling back: ";
  const std::vector<Case> cases = {
      {"wrong magic", 0x12345678, 2, kIddViewBytes,
       prefix + "IDD section magic mismatch: got 0x12345678, expected 0x44494647 — driver and host-agent are out of "
                "sync, rebuild both"},
      {"version 1", kIddMagic, 1, kIddViewBytes,
       prefix + "IDD protocol version mismatch: driver=1, host-agent=2 — bump GFIDD_VERSION on both sides together"},
      {"version 3", kIddMagic, 3, kIddViewBytes,
       prefix + "IDD protocol version mismatch: driver=3, host-agent=2 — bump GFIDD_VERSION on both sides together"},
      {"one byte short", kIddMagic, 2, kIddViewBytes - 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IddFixture f(nullptr, c.bytes);
    f.producer.set_magic(c.magic);
    f.producer.set_version(c.version);
    const std::string expected =
        c.expected.empty() ? prefix + "MapViewOfFile failed for " + f.producer.names().section : c.expected;
    EXPECT_EQ(error_text([&] { f.open(); }), expected);
  }
}

TEST(IddCapture, MissingSemaphoreIsAnOpenError) {
  IddFixture f;
  CaptureContext context = f.context;
  context.idd.ready += "-missing";
  EXPECT_EQ(error_text([&] { make_capture(context, std::nullopt); }),
            "IDD section present but open failed; not falling back: OpenEventW(" + context.idd.ready +
                "): No such file or directory");
}

TEST(IddCapture, NotStartedBeforeStartAndAfterStop) {
  IddFixture f;
  auto capture = f.open();
  EXPECT_EQ(error_text([&] { capture->next_frame(); }), "capture not started — call start() first");
  capture->start();
  capture->stop();
  EXPECT_EQ(error_text([&] { capture->next_frame(); }), "capture not started — call start() first");
}

TEST(IddCapture, ASignalWithoutANewSequenceYieldsNoFrame) {
  // Each call ends at the first empty wait on the scripted clock: with a time-limit error
  // when the signal brought no frame.
  // Readings: start; the empty signal, then a time-out; the frame; the repeated signal, then
  // a time-out.
  ScriptedClock clock({0, 1, 30, 31, 40, 100});
  IddFixture f(&clock);
  auto capture = f.open();
  capture->start();
  f.producer.signal();  // sequence still 0: nothing published yet
  EXPECT_NE(error_text([&] { capture->next_frame(); }).find("never received a first frame"), std::string::npos);
  const auto first = pattern(16, 1);
  f.producer.publish(2, 2, 8, first);
  EXPECT_EQ(capture->next_frame().data, first);
  f.producer.signal();  // the same sequence again
  EXPECT_NE(error_text([&] { capture->next_frame(); }).find("wedged: no frames for 69s"), std::string::npos);
}

TEST(IddCapture, RefusesBadFramesOnceAndWaitsForANewerOne) {
  struct Case {
    const char* what;
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t stride;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"format 2", 2, 2, 2, 8, "IDD producer emitted unsupported format: 2"},
      {"one byte past the cap", 1, 1, 1, 33'177'601, "IDD frame size 33177601 exceeds buffer cap 33177600"},
      {"stride below width * 4", 1, 4, 2, 15, "IDD producer emitted stride 15 below width 4 * 4"},
      {"zero width", 1, 0, 2, 8, "IDD producer emitted an empty frame: width=0, height=2"},
      {"zero height", 1, 2, 0, 8, "IDD producer emitted an empty frame: width=2, height=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IddFixture f;
    auto capture = f.open();
    capture->start();
    f.producer.set_format(c.format);
    f.producer.publish(c.width, c.height, c.stride, {});
    EXPECT_EQ(error_text([&] { capture->next_frame(); }), c.expected);
    // The refused sequence is not offered again, though signalled again.
    f.producer.signal();
    f.producer.set_format(kIddFormatBgra);
    const auto good = pattern(8, 3);
    f.producer.publish(1, 2, 4, good);
    EXPECT_EQ(capture->next_frame().data, good);
  }
}

TEST(IddCapture, AFrameFillingTheWholeCapacityIsAccepted) {
  IddFixture f;
  auto capture = f.open();
  capture->start();
  f.producer.publish(3840, 2160, 3840 * 4, pattern(64, 9));
  const CapturedFrame frame = capture->next_frame();
  EXPECT_EQ(frame.data.size(), kIddPixelCapacityBytes);
  EXPECT_EQ(frame.data[63], pattern(64, 9)[63]);
}

TEST(IddCapture, HeaderChangedWhileRunningFailsTheNextSignalledFrame) {
  IddFixture f;
  auto capture = f.open();
  capture->start();
  f.producer.set_magic(0x1234);
  f.producer.publish(1, 1, 4, {});
  EXPECT_EQ(error_text([&] { capture->next_frame(); }), "IDD header invalidated mid-session (magic=0x1234, version=2)");
}

TEST(IddCapture, GivesUpWithoutAFirstFrameAtThirtySeconds) {
  ScriptedClock clock({0, 29, 30});  // start, then one reading after each empty wait
  IddFixture f(&clock);
  auto capture = f.open();
  capture->start();
  EXPECT_EQ(error_text([&] { capture->next_frame(); }),
            "IDD capture never received a first frame in 30s. EvtIddCxMonitorAssignSwapChain probably never fired — "
            "the OS isn't compositing to our IDD even though CCD says it's primary (DCV / NVIDIA / similar holds the "
            "actual render target). Returning so the upstream loop can reconnect or fall through to WGC.");
}

TEST(IddCapture, GivesUpSixtySecondsAfterTheLastFrame) {
  ScriptedClock clock({0, 1, 60, 61});  // start, the frame, 59 s idle, 60 s idle
  IddFixture f(&clock);
  auto capture = f.open();
  capture->start();
  f.producer.publish(1, 1, 4, pattern(4, 1));
  capture->next_frame();
  EXPECT_EQ(error_text([&] { capture->next_frame(); }),
            "IDD capture wedged: no frames for 60s after the last successful frame. The OS likely stopped composing "
            "to our IDD (another display server reasserted its claim, or topology rolled back). Returning so the "
            "upstream loop can reconnect.");
  // The state stays: the next call waits once more and fails again.
  EXPECT_NE(error_text([&] { capture->next_frame(); }).find("wedged: no frames for 60s"), std::string::npos);
}

TEST(IddCapture, ReportsAStallAndItsEnd) {
  // start, the first frame at 1 s, empty waits at 11 s (stalled: reported) and 20 s (not
  // reported again; the producer publishes then), the next frame at 21 s.
  ScriptedClock clock({0, 1, 11, 20, 21});
  IddFixture f(&clock);
  clock.on_reading(3, [&] { f.producer.publish(1, 1, 4, pattern(4, 2)); });
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  auto capture = f.open();
  capture->start();
  f.producer.publish(1, 1, 4, pattern(4, 1));
  capture->next_frame();
  EXPECT_EQ(capture->next_frame().data, pattern(4, 2));
  std::vector<std::string> stall_lines;
  for (const auto& line : logs.lines()) {
    if (line.find("IDD capture still") != std::string::npos || line.find("IDD capture resumed") != std::string::npos) {
      stall_lines.push_back(line.substr(line.find("brimvale_capture")));
    }
  }
  EXPECT_EQ(stall_lines, (std::vector<std::string>{
                             "brimvale_capture::win_idd: IDD capture still stalled stalled_for_secs=10",
                             "brimvale_capture::win_idd: IDD capture resumed delivering frames stalled_for_secs=20",
                         }));
}

TEST(IddCapture, AStallBeforeTheFirstFrameReportsZeroSeconds) {
  ScriptedClock clock({0, 10, 30});
  IddFixture f(&clock);
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  auto capture = f.open();
  capture->start();
  EXPECT_NE(error_text([&] { capture->next_frame(); }).find("never received a first frame in 30s"), std::string::npos);
  EXPECT_NE(logs.text().find("IDD capture still stalled stalled_for_secs=0"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::capture
