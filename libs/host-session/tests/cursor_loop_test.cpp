#include "brimvale/host_session/cursor_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "brimvale/logging/logging.hpp"

namespace brimvale::host_session {
namespace {

namespace ae = proto::agent_event;
using proto::CursorShape;

// What the host shows during one pass.
struct PassState {
  CursorShape shape = CursorShape::Default;
  std::optional<proto::CursorImage> image;
  std::optional<std::pair<std::int32_t, std::int32_t>> at;
};

proto::CursorImage picture(std::uint8_t tag, std::uint16_t hx = 0, std::uint16_t hy = 0) {
  return proto::CursorImage{{0x89, 'P', 'N', 'G', tag}, hx, hy};
}

// A host that plays one state per pass; after the last pass it raises the shutdown flag. Time
// moves by the pause of each pass.
class ScriptedHost final : public CursorLoopPlatform {
 public:
  explicit ScriptedHost(std::vector<PassState> passes) : passes_(std::move(passes)) {}

  // Runs the loop over the script; the events queued, in order.
  std::vector<proto::AgentEvent> run(std::size_t accept = SIZE_MAX) {
    std::vector<proto::AgentEvent> events;
    const CursorEventSend send = [&](proto::AgentEvent e) {
      if (events.size() >= accept) return false;  // the queue's reader has gone
      events.push_back(std::move(e));
      return true;
    };
    run_cursor_loop(send, CursorLoopShared{&shutdown, &rect, &show}, *this);
    return events;
  }

  std::unique_ptr<capture::CursorProbe> init_probe() override { return std::make_unique<Probe>(*this); }
  bool attach_input_desktop() override {
    attaches.push_back(elapsed_);
    return true;
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override { return current().at; }
  void sleep_for(std::chrono::milliseconds pause) override {
    elapsed_ += pause;
    if (before_pass) before_pass(pass_ + 1);
    if (++pass_ >= passes_.size()) shutdown = true;
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point(elapsed_); }

  std::atomic<bool> shutdown{false};
  ActiveMonitorRect rect;
  std::atomic<bool> show{true};
  std::vector<std::chrono::milliseconds> attaches;
  // Runs before pass n (from 1) starts.
  std::function<void(std::size_t)> before_pass;

 private:
  class Probe final : public capture::CursorProbe {
   public:
    explicit Probe(ScriptedHost& host) : host_(host) {}
    CursorShape current_shape() override { return host_.current().shape; }
    std::optional<proto::CursorImage> current_image() override { return host_.current().image; }

   private:
    ScriptedHost& host_;
  };
  const PassState& current() const { return passes_.at(pass_); }

  std::vector<PassState> passes_;
  std::size_t pass_ = 0;
  std::chrono::milliseconds elapsed_{0};
};

PassState shape(CursorShape s) { return PassState{s, std::nullopt, std::nullopt}; }
PassState custom(proto::CursorImage image) { return PassState{CursorShape::Default, std::move(image), std::nullopt}; }
PassState at(std::int32_t x, std::int32_t y) { return PassState{CursorShape::Default, std::nullopt, {{x, y}}}; }

TEST(CursorLoop, ShapeAndPictureChangesGiveExactlyTheirEvents) {
  const struct {
    const char* label;
    std::vector<PassState> passes;
    std::vector<proto::AgentEvent> events;
  } cases[] = {
      {"arrow, text, arrow",
       {shape(CursorShape::Default), shape(CursorShape::Default), shape(CursorShape::Text), shape(CursorShape::Text),
        shape(CursorShape::Default)},
       {ae::CursorChanged{CursorShape::Default}, ae::CursorChanged{CursorShape::Text},
        ae::CursorChanged{CursorShape::Default}}},
      {"custom then arrow re-sends the default, and the custom comes back",
       {shape(CursorShape::Default), custom(picture(1)), custom(picture(1)), shape(CursorShape::Default),
        custom(picture(1))},
       {ae::CursorChanged{CursorShape::Default}, picture(1), ae::CursorChanged{CursorShape::Default}, picture(1)}},
      {"a new picture replaces the old one",
       {custom(picture(1)), custom(picture(2)), custom(picture(2))},
       {picture(1), picture(2)}},
      {"a new hotspot with the same picture is sent again",
       {custom(picture(1, 3, 4)), custom(picture(1, 3, 4)), custom(picture(1, 9, 4))},
       {picture(1, 3, 4), picture(1, 9, 4)}},
      {"hidden and back",
       {shape(CursorShape::Hidden), shape(CursorShape::Pointer), shape(CursorShape::Hidden)},
       {ae::CursorChanged{CursorShape::Hidden}, ae::CursorChanged{CursorShape::Pointer},
        ae::CursorChanged{CursorShape::Hidden}}},
  };
  for (const auto& c : cases) {
    ScriptedHost host(c.passes);
    EXPECT_EQ(host.run(), c.events) << c.label;
  }
}

TEST(CursorLoop, PositionsAreFractionsOfTheActiveMonitorAboveTheThreshold) {
  const struct {
    const char* label;
    std::optional<MonitorRect> rect;
    std::vector<PassState> passes;
    std::vector<ae::CursorPosition> positions;
  } cases[] = {
      {"middle of the second monitor, then still", MonitorRect{1920, 0, 1920, 1080}, {at(2880, 540), at(2880, 540)},
       {{0.5F, 0.5F}}},
      {"off the monitor to its left", MonitorRect{1920, 0, 1920, 1080}, {at(100, 100)},
       {{(100.0F - 1920.0F) / 1920.0F, 100.0F / 1080.0F}}},
      // On a monitor this wide one pixel is 0.000005: below the threshold; three are above.
      {"threshold", MonitorRect{0, 0, 200000, 100000}, {at(100000, 50000), at(100001, 50000), at(100003, 50000)},
       {{0.5F, 0.5F}, {100003.0F / 200000.0F, 0.5F}}},
      {"no rectangle, no position", std::nullopt, {at(10, 10), at(20, 20)}, {}},
      {"a zero-sized rectangle, no position", MonitorRect{0, 0, 0, 1080}, {at(10, 10)}, {}},
      {"an unreadable position is skipped", MonitorRect{0, 0, 100, 100}, {shape(CursorShape::Default), at(50, 50)},
       {{0.5F, 0.5F}}},
  };
  for (const auto& c : cases) {
    ScriptedHost host(c.passes);
    host.rect.set(c.rect);
    std::vector<ae::CursorPosition> positions;
    for (const auto& e : host.run()) {
      if (const auto* p = std::get_if<ae::CursorPosition>(&e)) positions.push_back(*p);
    }
    EXPECT_EQ(positions, c.positions) << c.label;
  }
}

TEST(CursorLoop, HiddenHostCursorStopsPositionsUntilShownAgain) {
  ScriptedHost host({at(50, 50), at(60, 60), at(60, 60), at(60, 60), at(70, 70)});
  host.rect.set(MonitorRect{0, 0, 100, 100});
  host.before_pass = [&](std::size_t pass) {
    if (pass == 1) host.show = false;
    if (pass == 3) host.show = true;  // at (60, 60): moved since the last one sent
  };
  std::vector<ae::CursorPosition> positions;
  for (const auto& e : host.run()) {
    if (const auto* p = std::get_if<ae::CursorPosition>(&e)) positions.push_back(*p);
  }
  EXPECT_EQ(positions, (std::vector<ae::CursorPosition>{{0.5F, 0.5F}, {0.6F, 0.6F}, {0.7F, 0.7F}}));
}

TEST(CursorLoop, ClosedQueueEndsTheLoopAtOnce) {
  log::CaptureLogs logs;
  ScriptedHost host({shape(CursorShape::Default), shape(CursorShape::Text), shape(CursorShape::Wait)});
  // The reader goes after the first event: the second send fails and nothing more is asked.
  EXPECT_EQ(host.run(1), (std::vector<proto::AgentEvent>{ae::CursorChanged{CursorShape::Default}}));
  EXPECT_FALSE(host.shutdown.load());
  EXPECT_NE(logs.text().find("INFO brimvale_host_session::cursor_loop: cursor probe loop: shutdown"),
            std::string::npos);
}

TEST(CursorLoop, DiagnosticLineAndDesktopReattachFollowTheirPeriods) {
  log::CaptureLogs logs;
  ScriptedHost host(std::vector<PassState>(200, shape(CursorShape::Default)));
  host.run();
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("cursor probe: periodic diag") != std::string::npos; }),
            2);
  // The first attach at start, then once 500 ms have passed since the last: every 16 passes of 33 ms.
  ASSERT_GE(host.attaches.size(), 3u);
  EXPECT_EQ(host.attaches[0], std::chrono::milliseconds(0));
  for (std::size_t i = 1; i < host.attaches.size(); ++i) {
    EXPECT_EQ(host.attaches[i] - host.attaches[i - 1], std::chrono::milliseconds(16 * 33)) << i;
  }
}

}  // namespace
}  // namespace brimvale::host_session
