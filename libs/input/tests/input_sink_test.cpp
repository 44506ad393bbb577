#include "brimvale/input/input_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/testing/error_text.hpp"

namespace brimvale::input {
namespace {

namespace ev = proto::input_event;
using namespace std::chrono_literals;

// Two monitors side by side, the right-hand one primary, as the capture side reports them.
DisplayLayout two_monitors() {
  return DisplayLayout::of_monitors(
      {{"\\\\.\\DISPLAY2", {-1920, 0, 0, 1080}, false}, {"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true}});
}

TEST(DisplayLayout, TheVirtualDesktopBoundsEveryMonitor) {
  EXPECT_EQ(two_monitors().virtual_desktop, (ScreenRect{-1920, 0, 1920, 1080}));
  const DisplayLayout stacked =
      DisplayLayout::of_monitors({{"a", {0, 0, 800, 600}, true}, {"b", {200, -768, 1224, 0}, false}});
  EXPECT_EQ(stacked.virtual_desktop, (ScreenRect{0, -768, 1224, 600}));
  EXPECT_EQ(stacked.primary(), (ScreenRect{0, 0, 800, 600}));
  EXPECT_EQ(DisplayLayout::of_monitors({{"b", {5, 5, 9, 9}, false}}).primary(), (ScreenRect{5, 5, 9, 9}));
  EXPECT_EQ(DisplayLayout::of_monitors({}).virtual_desktop, ScreenRect{});
}

struct SinkParts {
  std::shared_ptr<DisplayLayoutCell> layout = std::make_shared<DisplayLayoutCell>();
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>(layout);
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

bool has_line(const log::CaptureLogs& logs, std::string_view text) {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(WinInput, SelectedMonitorMapsOntoTheVirtualDesktop) {
  SinkParts parts;
  parts.layout->store(two_monitors());
  WinInput sink(parts.injector, parts.clock);
  // Ids are matched without regard to ASCII letter case.
  sink.set_active_monitor("\\\\.\\display2");
  EXPECT_TRUE(sink.mapping().uses_virtual_desktop());
  EXPECT_EQ(sink.mapping().monitor_rect, (ScreenRect{-1920, 0, 0, 1080}));
  sink.apply(ev::MouseMove{1.0f, 0.0f});
  sink.set_active_monitor(std::nullopt);  // the primary
  sink.apply(ev::MouseMove{0.0f, 0.0f});
  const auto batches = parts.injector->batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], std::vector{mouse_record(32767, 0, 0, 0xC001)});
  EXPECT_EQ(batches[1], std::vector{mouse_record(32767, 0, 0, 0xC001)});
}

TEST(WinInput, AFailedLookupReturnsToThePrimaryMappingEntirely) {
  SinkParts parts;
  parts.layout->store(two_monitors());
  WinInput sink(parts.injector, parts.clock);
  sink.set_active_monitor("\\\\.\\DISPLAY2");
  log::CaptureLogs logs;
  sink.set_active_monitor("\\\\.\\DISPLAY9");
  EXPECT_FALSE(sink.mapping().has_active_monitor);
  EXPECT_TRUE(has_line(logs, "WARN brimvale_input::win: WinInput: monitor rect lookup failed; falling back to "
                             "primary-only mapping monitor_id=\"\\\\\\\\.\\\\DISPLAY9\""));
  sink.apply(ev::MouseMove{0.5f, 0.5f});
  EXPECT_EQ(parts.injector->batches().back(), std::vector{mouse_record(32767, 32767, 0, 0x8001)});
}

TEST(WinInput, WithoutLayoutTheWholeScreenIsThePrimaryMonitor) {
  auto injector = std::make_shared<RecordingInjector>(nullptr, ScreenRect{0, 0, 1280, 720});
  log::CaptureLogs logs;
  WinInput sink(injector, std::make_shared<platform::ManualClock>());
  EXPECT_TRUE(has_line(logs, "INFO brimvale_input::win: WinInput initialised screen_w=1280 screen_h=720 "
                             "initial_attach_ok=true"));
  sink.set_active_monitor(std::nullopt);
  EXPECT_TRUE(sink.mapping().uses_virtual_desktop());
  EXPECT_TRUE(has_line(logs, "WinInput: active monitor set; mouse coords will be translated to virtual desktop "
                             "monitor_id=\"None\" mon_left=0 mon_top=0 mon_w=1280 mon_h=720 vs_left=0 vs_top=0 "
                             "vs_w=1280 vs_h=720"));
  sink.set_active_monitor("HDMI-1");
  EXPECT_FALSE(sink.mapping().has_active_monitor);
}

TEST(WinInput, FollowsTheInputDesktopAtMostEveryInterval) {
  SinkParts parts;
  parts.clock->advance(10s);
  WinInput sink(parts.injector, parts.clock);
  EXPECT_EQ(parts.injector->attachments(), 1u);
  const proto::InputEvent move = ev::MouseMove{0.1f, 0.1f};
  sink.apply(move);
  parts.clock->advance(kInputReattachInterval - 1ms);
  sink.apply(move);
  EXPECT_EQ(parts.injector->attachments(), 1u);
  parts.clock->advance(1ms);
  sink.apply(move);
  EXPECT_EQ(parts.injector->attachments(), 2u);
  // Events that inject nothing still re-attach when due.
  parts.clock->advance(kInputReattachInterval);
  sink.apply(ev::Key{proto::KeyCode::Unknown, true, {}, false});
  EXPECT_EQ(parts.injector->attachments(), 3u);
  EXPECT_EQ(parts.injector->batches().size(), 3u);
}

TEST(WinInput, AClockReadingEarlierThanTheLastAttachmentDoesNothing) {
  SinkParts parts;
  parts.clock->advance(100s);
  WinInput sink(parts.injector, parts.clock);
  parts.clock->advance(-5s);
  sink.apply(ev::MouseMove{});
  EXPECT_EQ(parts.injector->attachments(), 1u);
  parts.clock->advance(5s + kInputReattachInterval);
  sink.apply(ev::MouseMove{});
  EXPECT_EQ(parts.injector->attachments(), 2u);
}

TEST(WinInput, APartialSendIsAnErrorAndNothingIsResent) {
  SinkParts parts;
  WinInput sink(parts.injector, parts.clock);
  parts.injector->refuse_next_send(1, 5);
  const std::string error =
      brimvale::testing::error_text([&] { sink.apply(ev::MouseButton{proto::PointerButton::Left, true, 0.5f, 0.5f}); });
  EXPECT_EQ(error, "SendInput partial: sent 1/2 (last_error=WIN32_ERROR(5))");
  sink.apply(ev::Key{proto::KeyCode::KeyB, true, {}, false});
  const auto batches = parts.injector->batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[1], std::vector{keyboard_record(0x42, 0, 0)});
}

TEST(WinInput, LogLinesShowTheBatchButNoTypedContent) {
  SinkParts parts;
  WinInput sink(parts.injector, parts.clock);
  log::CaptureLogs logs;
  sink.apply(ev::TypeChar{"hunter2"});
  sink.apply(ev::MouseMove{0.5f, 0.5f});
  const std::string text = logs.text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_TRUE(has_line(logs, "InputSink::apply ENTRY event=TypeChar { text_len: 7 }"));
  EXPECT_TRUE(has_line(logs, "InputSink::apply POST-MATCH inputs_len=14"));
  EXPECT_TRUE(has_line(logs, "InputSink::apply diag inputs=14 first_abs_x=0 first_abs_y=0 first_flags=0 "
                             "use_vdesk=false screen_w=0 screen_h=0"));
  EXPECT_TRUE(has_line(logs, "InputSink::apply diag inputs=1 first_abs_x=32767 first_abs_y=32767 first_flags=32769"));
  // A variant that is not input is logged on entry and otherwise ignored.
  const auto batches_before = parts.injector->batches().size();
  sink.apply(ev::HostControl{});
  EXPECT_TRUE(has_line(logs, "InputSink::apply ENTRY event=HostControl"));
  EXPECT_EQ(parts.injector->batches().size(), batches_before);
}

TEST(NewPlatformInput, WithoutDisplayRecordsAndWithABadDisplayFails) {
  EXPECT_NE(new_platform_input(InputPlatform{}), nullptr);
  InputPlatform bad;
  bad.display = ":65533";
  EXPECT_EQ(brimvale::testing::error_text([&] { (void)new_platform_input(bad); }),
            "cannot open X display \":65533\"");
}

// The platform of a program is made from its Host: the display it names (none when DISPLAY is
// unset or empty) and its clock.
TEST(NewPlatformInput, TheHostsPlatformTakesItsDisplayAndClock) {
  struct Case {
    const char* what;
    platform::Environment environment;
    std::optional<std::string> display;
  };
  const std::vector<Case> cases = {
      {"named", platform::Environment{{"DISPLAY", ":7"}}, ":7"},
      {"empty", platform::Environment{{"DISPLAY", ""}}, std::nullopt},
      {"unset", platform::Environment{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::Host host{
        platform::HostParts{.environment = c.environment, .folders = platform::Folders::under("/nonexistent")}};
    const auto layout = std::make_shared<DisplayLayoutCell>();
    const InputPlatform made = InputPlatform::of_host(host, layout);
    EXPECT_EQ(made.display, c.display);
    EXPECT_EQ(made.layout, layout);
    EXPECT_EQ(made.clock.get(), &host.clock());
  }
}

}  // namespace
}  // namespace brimvale::input
