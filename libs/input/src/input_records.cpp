#include "brimvale/input/input_records.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "brimvale/base/overloaded.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/input/key_table.hpp"
#include "brimvale/proto/debug_form.hpp"

namespace brimvale::input {

namespace {

namespace ev = proto::input_event;

float clamp_unit(float v) noexcept {
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;  // NaN stays NaN and becomes 0 when converted
}

// One axis of the mapping, in 32-bit floats and in the order the platform's own arithmetic
// uses; each step is its own statement so that no fused multiply-add changes the result.
float map_axis(float pos, std::int32_t mon_lo, std::int32_t mon_hi, std::int32_t vs_lo, std::int32_t vs_hi) noexcept {
  const float mon_extent = static_cast<float>(mon_hi - mon_lo);
  const float vs_extent = static_cast<float>(vs_hi - vs_lo);
  float v = pos * mon_extent;
  v = v + static_cast<float>(mon_lo);
  v = v - static_cast<float>(vs_lo);
  v = v / vs_extent;
  return v * static_cast<float>(kAbsoluteMax);
}

struct ButtonFlags {
  std::uint32_t down;
  std::uint32_t up;
  std::int32_t data;
};

std::optional<ButtonFlags> button_flags(proto::PointerButton button) noexcept {
  switch (button) {
    case proto::PointerButton::Left: return ButtonFlags{kMouseLeftDown, kMouseLeftUp, 0};
    case proto::PointerButton::Right: return ButtonFlags{kMouseRightDown, kMouseRightUp, 0};
    case proto::PointerButton::Middle: return ButtonFlags{kMouseMiddleDown, kMouseMiddleUp, 0};
    case proto::PointerButton::Back: return ButtonFlags{kMouseXDown, kMouseXUp, kXButton1};
    case proto::PointerButton::Forward: return ButtonFlags{kMouseXDown, kMouseXUp, kXButton2};
    case proto::PointerButton::Unknown: break;
  }
  return std::nullopt;
}

InputRecord move_record(const InputMapping& mapping, float x, float y) {
  const AbsolutePoint p = map_position(mapping, x, y);
  return mouse_record(p.x, p.y, 0, mapping.move_flags());
}

void append_utf16_keystrokes(std::vector<InputRecord>& out, std::string_view text) {
  std::size_t pos = 0;
  auto type_unit = [&out](std::uint16_t unit) {
    out.push_back(keyboard_record(0, unit, kKeyUnicode));
    out.push_back(keyboard_record(0, unit, kKeyUnicode | kKeyUp));
  };
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      type_unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      type_unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      type_unit(static_cast<std::uint16_t>(cp));
    }
  }
}

std::size_t count_chars(std::string_view text) {
  std::size_t pos = 0;
  std::size_t n = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++n;
  }
  return n;
}

}  // namespace

InputRecord mouse_record(std::int32_t dx, std::int32_t dy, std::int32_t mouse_data, std::uint32_t flags) {
  InputRecord r;
  r.type = RecordType::Mouse;
  r.dx = dx;
  r.dy = dy;
  r.mouse_data = mouse_data;
  r.flags = flags;
  return r;
}

InputRecord keyboard_record(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  InputRecord r;
  r.type = RecordType::Keyboard;
  r.vk = vk;
  r.scan = scan;
  r.flags = flags;
  return r;
}

std::uint32_t InputMapping::move_flags() const noexcept {
  return kMouseMove | kMouseAbsolute | (uses_virtual_desktop() ? kMouseVirtualDesk : 0);
}

std::int32_t saturating_i32(float value) noexcept {
  if (std::isnan(value)) return 0;
  // 2^31 is the first float above the largest one that converts (2147483520).
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

AbsolutePoint map_position(const InputMapping& mapping, float x, float y) noexcept {
  const float cx = clamp_unit(x);
  const float cy = clamp_unit(y);
  const ScreenRect& mon = mapping.monitor_rect;
  const ScreenRect& vs = mapping.virtual_desktop;
  if (mapping.uses_virtual_desktop() && mon.width() > 0 && mon.height() > 0 && vs.width() > 0 &&
      vs.height() > 0) {
    return {saturating_i32(map_axis(cx, mon.left, mon.right, vs.left, vs.right)),
            saturating_i32(map_axis(cy, mon.top, mon.bottom, vs.top, vs.bottom))};
  }
  return {saturating_i32(cx * static_cast<float>(kAbsoluteMax)), saturating_i32(cy * static_cast<float>(kAbsoluteMax))};
}

std::vector<InputRecord> build_input_records(const proto::InputEvent& event, const InputMapping& mapping) {
  std::vector<InputRecord> out;
  std::visit(Overloaded{
                 [&](const ev::MouseMove& e) { out.push_back(move_record(mapping, e.x, e.y)); },
                 [&](const ev::MouseButton& e) {
                   const auto flags = button_flags(e.button);
                   if (!flags) return;
                   out.push_back(move_record(mapping, e.x, e.y));
                   out.push_back(mouse_record(0, 0, flags->data, e.pressed ? flags->down : flags->up));
                 },
                 [&](const ev::MouseScroll& e) {
                   // A viewer delta of 100 is one notch; a positive dy scrolls down, which
                   // is a negative wheel movement.
                   const std::int32_t vertical = saturating_i32(std::round(e.dy * -1.2f));
                   const std::int32_t horizontal = saturating_i32(std::round(e.dx * 1.2f));
                   if (vertical == 0 && horizontal == 0) return;
                   out.push_back(move_record(mapping, e.x, e.y));
                   if (vertical != 0) out.push_back(mouse_record(0, 0, vertical, kMouseWheel));
                   if (horizontal != 0) out.push_back(mouse_record(0, 0, horizontal, kMouseHWheel));
                 },
                 [&](const ev::Key& e) {
                   const VirtualKey key = key_to_vk(e.key);
                   if (key.flag == KeyFlag::NoKey) return;
                   const std::uint32_t flags =
                       (key.flag == KeyFlag::Extended ? kKeyExtended : 0) | (e.pressed ? 0 : kKeyUp);
                   out.push_back(keyboard_record(key.vk, 0, flags));
                 },
                 [&](const ev::TypeChar& e) { append_utf16_keystrokes(out, e.text); },
                 [](const auto&) {},
             },
             static_cast<const proto::InputEvent::variant&>(event));
  return out;
}

std::string loggable_event(const proto::InputEvent& event) {
  return std::visit(
      Overloaded{
          [](const ev::Key& e) {
            return fmt::format("Key {{ pressed: {}, mods: KeyModifiers {{ shift: {}, ctrl: {}, alt: {}, meta: {} }}, "
                               "repeat: {} }}",
                               e.pressed, e.mods.shift, e.mods.ctrl, e.mods.alt, e.mods.meta, e.repeat);
          },
          [](const ev::TypeChar& e) { return fmt::format("TypeChar {{ text_len: {} }}", count_chars(e.text)); },
          [](const ev::ClipboardText& e) {
            return fmt::format("ClipboardText {{ text_len: {} }}", count_chars(e.text));
          },
          // The other forms hold no typed content (proto shows payloads by size only).
          [&event](const auto&) { return proto::debug_form(event); },
      },
      static_cast<const proto::InputEvent::variant&>(event));
}

}  // namespace brimvale::input
