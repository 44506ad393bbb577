#pragma once
// What one viewer event becomes before injection: a short batch of records in the layout of
// the Windows INPUT structure, sent together in one call of the injector. Building them is
// pure (any thread); the mapping state belongs to its sink's thread.

#include <cstdint>
#include <string>
#include <vector>

#include "brimvale/proto/input_event.hpp"

namespace brimvale::input {

// Written into the extra-information field of every record this system injects (the agent's
// sink and the input dispatcher alike), so that the agent's input-blocking hooks let that
// input through while the local user's is held back.
inline constexpr std::uint32_t kInjectedInputTag = 0x42564931;

// Mouse record flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseXDown = 0x0080;
inline constexpr std::uint32_t kMouseXUp = 0x0100;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// Mouse data of the side buttons.
inline constexpr std::int32_t kXButton1 = 1;
inline constexpr std::int32_t kXButton2 = 2;
// One wheel notch.
inline constexpr std::int32_t kWheelDelta = 120;
// Keyboard record flags.
inline constexpr std::uint32_t kKeyExtended = 1;
inline constexpr std::uint32_t kKeyUp = 2;
inline constexpr std::uint32_t kKeyUnicode = 4;
// Absolute mouse positions run from 0 to this over the mapped area.
inline constexpr std::int32_t kAbsoluteMax = 65535;

enum class RecordType : std::uint8_t { Mouse, Keyboard };

// One record. Mouse records use dx, dy, mouse_data and flags; keyboard records use vk, scan
// and flags. Time is always 0 and extra_info always kInjectedInputTag.
struct InputRecord {
  RecordType type = RecordType::Mouse;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = kInjectedInputTag;
  bool operator==(const InputRecord&) const = default;
};

InputRecord mouse_record(std::int32_t dx, std::int32_t dy, std::int32_t mouse_data, std::uint32_t flags);
InputRecord keyboard_record(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags);

// A rectangle in virtual-screen pixels, right and bottom exclusive.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const noexcept { return right - left; }
  std::int32_t height() const noexcept { return bottom - top; }
  bool operator==(const ScreenRect&) const = default;
};

// Where normalised positions land: the primary monitor until an active monitor is known,
// then that monitor inside the whole virtual desktop.
struct InputMapping {
  bool has_active_monitor = false;
  ScreenRect monitor_rect;
  bool virtual_desktop_valid = false;
  ScreenRect virtual_desktop;

  // Both an active monitor and a valid virtual desktop.
  bool uses_virtual_desktop() const noexcept { return has_active_monitor && virtual_desktop_valid; }
  // Move | Absolute, plus VirtualDesk when uses_virtual_desktop().
  std::uint32_t move_flags() const noexcept;
};

struct AbsolutePoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const AbsolutePoint&) const = default;
};

// The absolute position (0 to kAbsoluteMax over the mapped area) of the normalised (x, y),
// each clamped to [0, 1]; a NaN coordinate gives 0.
AbsolutePoint map_position(const InputMapping& mapping, float x, float y) noexcept;

// A float to a signed 32-bit integer: truncated toward zero, saturating, NaN as 0.
std::int32_t saturating_i32(float value) noexcept;

// The records of one event under `mapping`, in the order they are sent. Events that inject
// nothing (unknown key or button, empty text, zero scroll, the variants that are not input)
// give none.
std::vector<InputRecord> build_input_records(const proto::InputEvent& event, const InputMapping& mapping);

// How the sink's log lines show `event`: its variant and fields, without the key of a key
// event and with typed or clipboard text replaced by its length in characters.
std::string loggable_event(const proto::InputEvent& event);

}  // namespace brimvale::input
