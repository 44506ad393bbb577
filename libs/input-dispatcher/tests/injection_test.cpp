// Injection on a recording desktop: the exact records and pointer placements of each command.

#include "brimvale/input_dispatcher/injection.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "brimvale/input_dispatcher/daemon.hpp"

namespace brimvale::input_dispatcher {
namespace {

namespace dc = daemon_command;
using input::keyboard_record;
using input::mouse_record;
using Step = RecordingDesktop::Step;

Step batch(std::vector<InputRecord> records) { return Step{std::move(records), std::nullopt}; }
Step cursor(std::int32_t x, std::int32_t y) { return Step{{}, std::pair{x, y}}; }
InputRecord key(std::uint16_t vk, bool up) { return keyboard_record(vk, 0, up ? input::kKeyUp : 0); }
InputRecord unicode(std::uint16_t unit, bool up) {
  return keyboard_record(0, unit, input::kKeyUnicode | (up ? input::kKeyUp : 0));
}

class InjectionTest : public ::testing::Test {
 protected:
  InjectionTest() {
    desktop_.set_monitors({{"DP-1", {0, 0, 1920, 1080}, true}, {"HDMI-2", {1920, 0, 3840, 1080}, false}});
    desktop_.set_key(U'A', 0x0141);  // Shift + A, as a US keyboard map has it
    desktop_.set_key(U'a', 0x0041);
  }
  std::vector<Step> run(const std::vector<DaemonCommand>& commands) {
    Injection injection(desktop_);
    for (const auto& c : commands) injection.execute(c);
    return desktop_.steps();
  }
  RecordingDesktop desktop_;
};

struct TextCase {
  std::optional<std::string> foreground;
  std::string text;
  std::vector<Step> expected;
};

TEST_F(InjectionTest, TextGoesAsKeysIntoConsolesAndAsUnicodeElsewhere) {
  const std::vector<TextCase> cases = {
      {"ConsoleWindowClass", "A",
       {batch({key(kVkShift, false), key(0x41, false), key(0x41, true), key(kVkShift, true)})}},
      {"CASCADIA_HOSTING_WINDOW_CLASS", "a", {batch({key(0x41, false), key(0x41, true)})}},
      {"Notepad", "A", {batch({unicode(0x41, false), unicode(0x41, true)})}},
      {std::nullopt, "A", {batch({unicode(0x41, false), unicode(0x41, true)})}},
      // No key for it on a console's map: Unicode events.
      {"PseudoConsoleWindow", "\u00e9", {batch({unicode(0xE9, false), unicode(0xE9, true)})}},
      // Above U+FFFF: the two halves, always.
      {"ConsoleWindowClass", "\U0001F600",
       {batch({unicode(0xD83D, false), unicode(0xD83D, true), unicode(0xDE00, false), unicode(0xDE00, true)})}},
      // Control characters press their keys on any window.
      {"Notepad", "\t\x1b\r\n\b",
       {batch({key(0x09, false), key(0x09, true)}), batch({key(0x1B, false), key(0x1B, true)}),
        batch({key(0x0D, false), key(0x0D, true)}), batch({key(0x0D, false), key(0x0D, true)}),
        batch({key(0x08, false), key(0x08, true)})}},
      {"Notepad", "", {}},
  };
  for (const auto& c : cases) {
    RecordingDesktop desktop;
    desktop.set_key(U'A', 0x0141);
    desktop.set_key(U'a', 0x0041);
    desktop.set_foreground_class(c.foreground);
    Injection(desktop).execute(dc::Type{c.text});
    EXPECT_EQ(desktop.steps(), c.expected) << c.foreground.value_or("(none)") << " " << c.text;
  }
}

TEST_F(InjectionTest, ModifiersWrapTheKeyInPressOrderAndReleaseInReverse) {
  desktop_.set_foreground_class("ConsoleWindowClass");
  desktop_.set_key(U'@', 0x0732);  // Control + Alt + Shift + 2
  EXPECT_EQ(run({dc::Type{"@"}}),
            std::vector<Step>{batch({key(kVkControl, false), key(kVkMenu, false), key(kVkShift, false),
                                     key(0x32, false), key(0x32, true), key(kVkShift, true), key(kVkMenu, true),
                                     key(kVkControl, true)})});
}

TEST_F(InjectionTest, NormalisedMovesLandOnTheActiveMonitor) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(run({dc::SetActiveMonitor{"hdmi-2"}, dc::MouseMoveNorm{0.5f, 0.5f}, dc::MouseMoveNorm{-3.0f, 7.0f},
                 dc::MouseMoveNorm{nan, nan}, dc::SetActiveMonitor{std::nullopt}, dc::MouseMoveNorm{1.0f, 0.0f}}),
            (std::vector<Step>{
                cursor(2880, 540), batch({mouse_record(0, 1, 0, input::kMouseMove)}), cursor(2880, 540),
                cursor(1920, 1080), batch({mouse_record(0, 1, 0, input::kMouseMove)}), cursor(1920, 1080),
                cursor(1920, 0), batch({mouse_record(0, 1, 0, input::kMouseMove)}), cursor(1920, 0),
                cursor(1920, 0), batch({mouse_record(0, 1, 0, input::kMouseMove)}), cursor(1920, 0),
            }));
}

TEST_F(InjectionTest, AnUnknownMonitorFallsBackToAbsoluteMovesOnThePrimary) {
  RecordingDesktop bare;  // no monitor at all: no rectangle at the start either
  Injection(bare).execute(dc::MouseMoveNorm{1.0f, 0.25f});
  EXPECT_EQ(bare.steps(), std::vector<Step>{batch({mouse_record(65535, 16383, 0,
                                                                input::kMouseMove | input::kMouseAbsolute)})});

  Injection injection(desktop_);
  injection.execute(dc::SetActiveMonitor{"DP-9"});
  injection.execute(dc::MouseMoveNorm{1.0f, 1.0f});
  EXPECT_EQ(desktop_.steps(), std::vector<Step>{batch({mouse_record(65535, 65535, 0,
                                                                    input::kMouseMove | input::kMouseAbsolute)})});
}

TEST_F(InjectionTest, ButtonsWheelAndKeysAsRecords) {
  const std::uint32_t down = input::kMouseXDown;
  const std::uint32_t up = input::kMouseXUp;
  EXPECT_EQ(run({dc::MouseClick{DaemonButton::Back}, dc::MouseDown{DaemonButton::Forward},
                 dc::MouseUp{DaemonButton::Right}, dc::MouseScroll{0, 0}, dc::MouseScroll{0, -120},
                 dc::MouseScroll{30, 240}, dc::KeyDown{0x25, true}, dc::KeyUp{0x41, false},
                 dc::MouseMove{100, 200}, dc::Exit{}}),
            (std::vector<Step>{
                batch({mouse_record(0, 0, input::kXButton1, down), mouse_record(0, 0, input::kXButton1, up)}),
                batch({mouse_record(0, 0, input::kXButton2, down)}),
                batch({mouse_record(0, 0, 0, input::kMouseRightUp)}),
                batch({mouse_record(0, 0, -120, input::kMouseWheel)}),
                batch({mouse_record(0, 0, 240, input::kMouseWheel), mouse_record(0, 0, 30, input::kMouseHWheel)}),
                batch({keyboard_record(0x25, 0, input::kKeyExtended)}),
                batch({keyboard_record(0x41, 0, input::kKeyUp)}),
                batch({mouse_record(100, 200, 0, input::kMouseMove | input::kMouseAbsolute)}),
            }));
  // Every record carries the marker the agent's input-blocking hooks let through.
  for (const auto& step : desktop_.steps()) {
    for (const auto& r : step.records) EXPECT_EQ(r.extra_info, input::kInjectedInputTag);
  }
}

TEST(LineFramerTest, LinesAcrossReadsAndOverlongLines) {
  LineFramer framer;
  framer.append("type a\nexit\nmouse-");
  EXPECT_EQ(framer.next()->line, "type a");
  EXPECT_EQ(framer.next()->line, "exit");
  EXPECT_FALSE(framer.next());
  framer.append("click\n");
  EXPECT_EQ(framer.next()->line, "mouse-click");

  // Over the limit without a line feed yet: reported once, then dropped up to its line feed.
  framer.append(std::string(kMaxLineBytes + 1, 'x'));
  auto item = framer.next();
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->too_long);
  framer.append(std::string(100, 'y'));
  EXPECT_FALSE(framer.next());
  framer.append("zz\nexit\n");
  EXPECT_EQ(framer.next()->line, "exit");
  EXPECT_FALSE(framer.next());

  // Over the limit with its line feed in the same read.
  framer.append(std::string(kMaxLineBytes + 5, 'x') + "\nexit\n");
  item = framer.next();
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->too_long);
  EXPECT_EQ(framer.next()->line, "exit");

  // Exactly at the limit is kept.
  framer.append(std::string(kMaxLineBytes, 'k') + "\n");
  item = framer.next();
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->too_long);
  EXPECT_EQ(item->line.size(), kMaxLineBytes);
}

}  // namespace
}  // namespace brimvale::input_dispatcher

namespace brimvale::input_dispatcher {
namespace {

// The injector places an absolute a on (a * extent + 32768) / 65536; every pixel has one.
TEST(AbsoluteForPixel, EveryPixelOfEveryExtentIsReached) {
  for (const std::int32_t extent : {1, 2, 3, 600, 1080, 1920, 3840, 7680, 65535, 65536}) {
    for (std::int32_t p = 0; p < extent; p += extent > 5000 ? 7 : 1) {
      const std::int64_t a = absolute_for_pixel(p, extent);
      ASSERT_GE(a, 0);
      ASSERT_LE(a, 65535);
      ASSERT_EQ(std::min<std::int64_t>((a * extent + 32768) / 65536, extent - 1), p) << extent << " " << p;
    }
    EXPECT_EQ(absolute_for_pixel(-5, extent), absolute_for_pixel(0, extent));
    EXPECT_EQ(absolute_for_pixel(extent + 9, extent), absolute_for_pixel(extent - 1, extent));
  }
}

}  // namespace
}  // namespace brimvale::input_dispatcher
