#include "brimvale/input/input_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brimvale::input {
namespace {

namespace ev = proto::input_event;
using proto::KeyCode;
using proto::PointerButton;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

InputMapping primary_only() { return InputMapping{}; }

InputMapping active(ScreenRect monitor, ScreenRect desktop) {
  InputMapping m;
  m.has_active_monitor = true;
  m.monitor_rect = monitor;
  m.virtual_desktop_valid = desktop.width() > 0 && desktop.height() > 0;
  m.virtual_desktop = desktop;
  return m;
}

TEST(InputMapping, PositionsOnThePrimaryOrTheActiveMonitor) {
  const InputMapping right_of_primary = active({1920, 0, 3840, 1080}, {0, 0, 3840, 1080});
  const InputMapping left_of_primary = active({-1920, 0, 0, 1080}, {-1920, 0, 1920, 1080});
  struct Row {
    const char* name;
    InputMapping mapping;
    float x, y;
    AbsolutePoint expected;
  };
  const Row rows[] = {
      {"centre of the primary", primary_only(), 0.5f, 0.5f, {32767, 32767}},
      {"primary corners", primary_only(), 1.0f, 0.0f, {65535, 0}},
      {"left edge of a right-hand monitor", right_of_primary, 0.0f, 0.0f, {32767, 0}},
      {"far corner of a right-hand monitor", right_of_primary, 1.0f, 1.0f, {65535, 65535}},
      {"left edge of a monitor left of the primary", left_of_primary, 0.0f, 0.5f, {0, 32767}},
      {"right edge of a monitor left of the primary", left_of_primary, 1.0f, 0.5f, {32767, 32767}},
      {"clamped below 0", primary_only(), -0.3f, 0.0f, {0, 0}},
      {"clamped above 1", primary_only(), 1.7f, 0.0f, {65535, 0}},
      {"NaN is 0", primary_only(), kNaN, kNaN, {0, 0}},
      {"NaN is 0 on the virtual desktop", right_of_primary, kNaN, 0.0f, {0, 0}},
      {"an empty monitor maps onto the primary", active({5, 5, 5, 5}, {0, 0, 100, 100}), 0.5f, 0.5f, {32767, 32767}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(map_position(row.mapping, row.x, row.y), row.expected) << row.name;
  }
}

TEST(InputMapping, MoveFlagsAddTheVirtualDesktopOnlyWithBothKnown) {
  EXPECT_EQ(primary_only().move_flags(), 0x8001u);
  EXPECT_EQ(active({0, 0, 10, 10}, {0, 0, 10, 10}).move_flags(), 0xC001u);
  EXPECT_EQ(active({0, 0, 10, 10}, {0, 0, 0, 0}).move_flags(), 0x8001u);
}

TEST(InputMapping, FloatConversionTruncatesAndSaturates) {
  EXPECT_EQ(saturating_i32(32767.9f), 32767);
  EXPECT_EQ(saturating_i32(-1.9f), -1);
  EXPECT_EQ(saturating_i32(2147483520.0f), 2147483520);
  EXPECT_EQ(saturating_i32(3e9f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_i32(-3e9f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_i32(kNaN), 0);
}

TEST(InputRecords, EachEventBecomesItsBatch) {
  const InputMapping m = primary_only();
  const InputRecord centre = mouse_record(32767, 32767, 0, 0x8001);
  struct Row {
    const char* name;
    proto::InputEvent event;
    std::vector<InputRecord> expected;
  };
  const Row rows[] = {
      {"move", ev::MouseMove{0.5f, 0.5f}, {centre}},
      {"left press", ev::MouseButton{PointerButton::Left, true, 0.5f, 0.5f}, {centre, mouse_record(0, 0, 0, 0x0002)}},
      {"left release", ev::MouseButton{PointerButton::Left, false, 0.5f, 0.5f}, {centre, mouse_record(0, 0, 0, 0x0004)}},
      {"right press", ev::MouseButton{PointerButton::Right, true, 0.5f, 0.5f}, {centre, mouse_record(0, 0, 0, 0x0008)}},
      {"right release", ev::MouseButton{PointerButton::Right, false, 0.5f, 0.5f}, {centre, mouse_record(0, 0, 0, 0x0010)}},
      {"middle press", ev::MouseButton{PointerButton::Middle, true, 0.5f, 0.5f}, {centre, mouse_record(0, 0, 0, 0x0020)}},
      {"middle release", ev::MouseButton{PointerButton::Middle, false, 0.5f, 0.5f}, {centre, mouse_record(0, 0, 0, 0x0040)}},
      {"back press", ev::MouseButton{PointerButton::Back, true, 0.5f, 0.5f}, {centre, mouse_record(0, 0, 1, 0x0080)}},
      {"back release", ev::MouseButton{PointerButton::Back, false, 0.5f, 0.5f}, {centre, mouse_record(0, 0, 1, 0x0100)}},
      {"forward press", ev::MouseButton{PointerButton::Forward, true, 0.5f, 0.5f}, {centre, mouse_record(0, 0, 2, 0x0080)}},
      {"unknown button: not even the move", ev::MouseButton{PointerButton::Unknown, true, 0.5f, 0.5f}, {}},
      {"one notch down", ev::MouseScroll{0.0f, 100.0f, 0.5f, 0.5f}, {centre, mouse_record(0, 0, -120, 0x0800)}},
      {"a small delta rounds to nothing", ev::MouseScroll{0.0f, -0.4f, 0.5f, 0.5f}, {}},
      {"half a unit sideways rounds away from zero", ev::MouseScroll{0.5f, 0.0f, 0.5f, 0.5f},
       {centre, mouse_record(0, 0, 1, 0x1000)}},
      {"both wheels, vertical first", ev::MouseScroll{-100.0f, -50.0f, 0.5f, 0.5f},
       {centre, mouse_record(0, 0, 60, 0x0800), mouse_record(0, 0, -120, 0x1000)}},
      {"extended key press", ev::Key{KeyCode::ArrowLeft, true, {}, false}, {keyboard_record(0x25, 0, 1)}},
      {"extended key release", ev::Key{KeyCode::ArrowLeft, false, {}, false}, {keyboard_record(0x25, 0, 3)}},
      {"plain key release", ev::Key{KeyCode::KeyA, false, {}, false}, {keyboard_record(0x41, 0, 2)}},
      {"modifiers and repeat do not change the record",
       ev::Key{KeyCode::KeyA, true, {.shift = true, .ctrl = true}, true}, {keyboard_record(0x41, 0, 0)}},
      {"unknown key", ev::Key{KeyCode::Unknown, true, {}, false}, {}},
      {"one BMP character", ev::TypeChar{"\xC3\xA9"}, {keyboard_record(0, 0xE9, 4), keyboard_record(0, 0xE9, 6)}},
      {"a character above U+FFFF gives its surrogates", ev::TypeChar{"\xF0\x9D\x84\x9E"},
       {keyboard_record(0, 0xD834, 4), keyboard_record(0, 0xD834, 6), keyboard_record(0, 0xDD1E, 4),
        keyboard_record(0, 0xDD1E, 6)}},
      {"empty text", ev::TypeChar{""}, {}},
      {"clipboard text is not typed", ev::ClipboardText{"secret"}, {}},
      {"host control is ignored", ev::HostControl{}, {}},
      {"file operation is ignored", ev::FileOp{}, {}},
      {"unknown variant", ev::Unknown{}, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(build_input_records(row.event, m), row.expected) << row.name;
  }
}

TEST(InputRecords, EveryRecordCarriesTheInjectionTagAndNoTime) {
  const auto records = build_input_records(ev::MouseScroll{30.0f, 100.0f, 0.1f, 0.9f}, primary_only());
  ASSERT_EQ(records.size(), 3u);
  for (const InputRecord& r : records) {
    EXPECT_EQ(r.extra_info, kInjectedInputTag);
    EXPECT_EQ(r.time, 0u);
  }
  EXPECT_NE(kInjectedInputTag, 0u);
}

TEST(InputRecords, ButtonsAndScrollMoveOnTheActiveMonitorFirst) {
  const InputMapping m = active({1920, 0, 3840, 1080}, {0, 0, 3840, 1080});
  const auto records = build_input_records(ev::MouseButton{PointerButton::Left, true, 1.0f, 1.0f}, m);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], mouse_record(65535, 65535, 0, 0xC001));
}

TEST(InputRecords, LoggedFormsNeverShowKeysOrText) {
  EXPECT_EQ(loggable_event(ev::TypeChar{"p\xC3\xA4ss\xF0\x9D\x84\x9E"}), "TypeChar { text_len: 5 }");
  EXPECT_EQ(loggable_event(ev::ClipboardText{"hunter2"}), "ClipboardText { text_len: 7 }");
  const std::string key = loggable_event(ev::Key{KeyCode::KeyQ, true, {.shift = true}, false});
  EXPECT_EQ(key, "Key { pressed: true, mods: KeyModifiers { shift: true, ctrl: false, alt: false, meta: false }, "
                 "repeat: false }");
  EXPECT_EQ(loggable_event(ev::MouseMove{0.5f, 0.25f}), "MouseMove { x: 0.5, y: 0.25 }");
}

}  // namespace
}  // namespace brimvale::input
