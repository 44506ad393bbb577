// The pressure forwarder on a clock the test turns by hand: the real video fan-out with a
// viewer's receiver that reads only when told, the real file-operation channel, and ticks whose
// instants the test chooses. After each tick the test waits until the forwarder asks for the
// next one, so "nothing was sent" is an observation, not a guess about time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent_reader_writer_support.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/relay.hpp"
#include "win/session/fileop_pressure.hpp"

namespace brimvale::host_service::win::session {
namespace fileop_pressure_test {

using namespace pump_testing;
using asio::awaitable;
using Clock = PressureTicks::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1));

// Ticks handed over by the test. `asks` gets one entry each time the forwarder waits for a tick.
class FileOpHandTicks final : public PressureTicks {
 public:
  FileOpHandTicks(runtime::MpscReceiver<Clock::time_point> given, runtime::MpscSender<int> asks)
      : given_(std::move(given)), asks_(std::move(asks)) {}

  awaitable<void> tick() override {
    (void)asks_.try_send(0);
    std::optional<Clock::time_point> at = co_await given_.recv();
    if (!at) throw Error("the test's clock is gone");
    now_ = *at;
  }
  Clock::time_point now() override { return now_; }

 private:
  runtime::MpscReceiver<Clock::time_point> given_;
  runtime::MpscSender<int> asks_;
  Clock::time_point now_ = kStart;
};

struct FileOpPressureRig {
  VideoFanoutSender fanout;
  std::optional<VideoFanoutReceiver> lagging;  // a viewer's writer that reads only when told
  std::size_t unread = 0;
  std::optional<FileOpOutReceiver> fileops;
  std::optional<runtime::MpscSender<Clock::time_point>> clock;
  std::optional<runtime::MpscReceiver<int>> asks;
  std::optional<runtime::JoinHandle<void>> task;

  // The fan-out holds `depth` items the lagging viewer has not read.
  void hold_backlog(std::size_t depth) {
    while (unread < depth) {
      fanout.send(host_engine::SharedOutbound{});
      ++unread;
    }
    while (unread > depth) {
      (void)lagging->try_recv();
      --unread;
    }
  }

  // One tick at `at` after the start; returns the levels sent for it.
  awaitable<std::vector<std::uint8_t>> tick(microseconds at) {
    co_await clock->send(kStart + at);
    (void)co_await asks->recv();  // done with this tick: waiting for the next
    std::vector<std::uint8_t> sent;
    for (;;) {
      auto got = fileops->try_recv();
      auto* message = std::get_if<proto::FileStreamServer>(&got);
      if (message == nullptr) break;
      sent.push_back(std::get<proto::file_stream_server::Pressure>(*message).level);
    }
    co_return sent;
  }
};

awaitable<FileOpPressureRig> start_pressure(std::size_t fanout_capacity = kVideoFanoutCapacity) {
  auto ex = co_await asio::this_coro::executor;
  auto [fanout, lagging] = runtime::broadcast_channel<host_engine::SharedOutbound>(fanout_capacity);
  auto [out_tx, out_rx] = make_fileop_channel();
  auto [clock_tx, clock_rx] = runtime::mpsc_channel<Clock::time_point>(1);
  auto [asks_tx, asks_rx] = runtime::unbounded_channel<int>();
  FileOpPressureRig rig{fanout};
  rig.lagging.emplace(std::move(lagging));
  rig.fileops.emplace(std::move(out_rx));
  rig.clock.emplace(std::move(clock_tx));
  rig.asks.emplace(std::move(asks_rx));
  auto ticks = std::make_unique<FileOpHandTicks>(std::move(clock_rx), std::move(asks_tx));
  rig.task.emplace(runtime::spawn(ex, pressure_forwarder(std::move(fanout), std::move(out_tx), std::move(ticks))));
  (void)co_await rig.asks->recv();  // the forwarder waits for its first tick
  co_return rig;
}

TEST(FileOpPressure, LevelsOfTheRamp) {
  const std::vector<std::pair<std::size_t, int>> cases = {
      {0, 0},    {5, 0},    {6, 4},    {7, 8},    {10, 21},   {20, 64},   {35, 129},
      {50, 194}, {63, 250}, {64, 255}, {65, 255}, {1000, 255}, {SIZE_MAX, 255},
  };
  for (const auto& [depth, level] : cases) EXPECT_EQ(pressure_level(depth), level) << "depth " << depth;
}

TEST(FileOpPressure, SendsChangesAtOnceRepeatsANonZeroLevelAfterMoreThanASecondAndOneDropToZero) {
  struct Step {
    microseconds at;
    std::size_t depth;
    std::vector<std::uint8_t> sent;
  };
  struct Case {
    std::string name;
    std::size_t fanout_capacity = kVideoFanoutCapacity;
    std::vector<Step> steps;
  };
  auto every_100ms = [](int from_ms, int to_ms, std::size_t depth) {
    std::vector<Step> steps;
    for (int ms = from_ms; ms <= to_ms; ms += 100) steps.push_back({milliseconds(ms), depth, {}});
    return steps;
  };
  auto join = [](std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"0, 7, 7, 7 and staying: 8 once, again only after more than a second",
       kVideoFanoutCapacity,
       join({{{milliseconds(0), 0, {}}, {milliseconds(100), 7, {8}}},
             every_100ms(200, 1100, 7),
             {{milliseconds(1200), 7, {8}}},
             every_100ms(1300, 2200, 7),
             {{milliseconds(2300), 7, {8}}}})},
      {"exactly one second after the last is not enough, a microsecond more is",
       kVideoFanoutCapacity,
       {{milliseconds(0), 20, {64}},
        {milliseconds(1000), 20, {}},
        {milliseconds(1000) + microseconds(1), 20, {64}},
        {milliseconds(2000) + microseconds(1), 20, {}}}},
      {"back to 3: one 0, then silence",
       kVideoFanoutCapacity,
       join({{{milliseconds(0), 0, {}}, {milliseconds(100), 20, {64}}, {milliseconds(200), 3, {0}}},
             every_100ms(300, 3000, 3)})},
      {"the first tick at the floor sends nothing, nor do later ones", kVideoFanoutCapacity, every_100ms(0, 2500, 5)},
      {"each change of level is sent at once",
       kVideoFanoutCapacity,
       {{milliseconds(0), 6, {4}},
        {milliseconds(100), 7, {8}},
        {milliseconds(200), 10, {21}},
        {milliseconds(300), 10, {}},
        {milliseconds(400), 35, {129}},
        {milliseconds(500), 50, {194}},
        {milliseconds(600), 63, {250}},
        {milliseconds(700), 64, {255}},
        {milliseconds(800), 2, {0}}}},
      {"a backlog above 64 is 255",
       128,
       {{milliseconds(0), 100, {255}}, {milliseconds(100), 64, {}}, {milliseconds(200), 90, {}}}},
      {"a long pause between ticks: the level is repeated once, not once per missed tick",
       kVideoFanoutCapacity,
       {{milliseconds(0), 10, {21}}, {milliseconds(9000), 10, {21}}, {milliseconds(9100), 10, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brimvale::testing::run_async([&]() -> awaitable<void> {
      FileOpPressureRig rig = co_await start_pressure(c.fanout_capacity);
      for (const Step& step : c.steps) {
        rig.hold_backlog(step.depth);
        EXPECT_EQ(co_await rig.tick(step.at), step.sent)
            << "at " << step.at.count() << " us with backlog " << step.depth;
      }
      rig.task->abort();
    });
  }
}

TEST(FileOpPressure, LogsEachUpdateWithDepthAndLevelAndEndsOnceTheChannelIsClosed) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    log::CaptureLogs logs;
    FileOpPressureRig rig = co_await start_pressure(128);
    rig.hold_backlog(90);
    EXPECT_EQ(co_await rig.tick(milliseconds(0)), std::vector<std::uint8_t>{255});
    EXPECT_EQ(session_line(logs, "DEBUG", "pressure update"), "pressure update depth=64 level=255");
    rig.fileops.reset();  // the file-operation writer is gone
    co_await rig.clock->send(kStart + milliseconds(100));
    co_await rig.task->join();  // ended by itself
    EXPECT_EQ(session_lines(logs, "DEBUG", "pressure update"), 1u);
  });
}

}  // namespace fileop_pressure_test
}  // namespace brimvale::host_service::win::session
