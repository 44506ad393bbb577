#include "brimvale/input_dispatcher/injection.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "brimvale/base/overloaded.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::input_dispatcher {
namespace {

namespace dc = daemon_command;
using input::keyboard_record;
using input::mouse_record;

std::pair<std::uint32_t, std::uint32_t> button_flags(DaemonButton button) {
  switch (button) {
    case DaemonButton::Right: return {input::kMouseRightDown, input::kMouseRightUp};
    case DaemonButton::Middle: return {input::kMouseMiddleDown, input::kMouseMiddleUp};
    case DaemonButton::Back:
    case DaemonButton::Forward: return {input::kMouseXDown, input::kMouseXUp};
    case DaemonButton::Left: break;
  }
  return {input::kMouseLeftDown, input::kMouseLeftUp};
}

std::int32_t button_data(DaemonButton button) {
  if (button == DaemonButton::Back) return input::kXButton1;
  if (button == DaemonButton::Forward) return input::kXButton2;
  return 0;
}

std::optional<std::uint16_t> control_char_vk(char32_t cp) {
  switch (cp) {
    case 0x08: return kVkBack;
    case 0x09: return kVkTab;
    case 0x0A:
    case 0x0D: return kVkReturn;
    case 0x1B: return kVkEscape;
    default: return std::nullopt;
  }
}

// Offset of a fraction across an extent in 32-bit float: truncated, saturating, NaN as 0.
std::int32_t injection_offset(float fraction, std::int32_t extent) {
  return input::saturating_i32(fraction * static_cast<float>(extent));
}

float clamp_unit(float v) { return std::isnan(v) ? v : std::clamp(v, 0.0f, 1.0f); }

void append_key_stroke(std::vector<InputRecord>& out, std::uint16_t vk) {
  out.push_back(keyboard_record(vk, 0, 0));
  out.push_back(keyboard_record(vk, 0, input::kKeyUp));
}

}  // namespace

Injection::Injection(InjectionDesktop& desktop) : desktop_(desktop), cached_rect_(desktop.monitor_rect(std::nullopt)) {}

void Injection::execute(const DaemonCommand& command) {
  // No key code reaches a log line: the keys pressed spell out what the user types.
  std::visit(
      Overloaded{
          [&](const dc::KeyDown& c) {
            const InputRecord r = keyboard_record(c.vk, 0, c.extended ? input::kKeyExtended : 0);
            const auto sent = desktop_.send({&r, 1}).sent;
            BV_LOG_INFO(kDaemonLogTarget, "key-down", log::field("extended", c.extended), log::field("sent", sent));
          },
          [&](const dc::KeyUp& c) {
            const InputRecord r =
                keyboard_record(c.vk, 0, input::kKeyUp | (c.extended ? input::kKeyExtended : 0u));
            const auto sent = desktop_.send({&r, 1}).sent;
            BV_LOG_INFO(kDaemonLogTarget, "key-up", log::field("extended", c.extended), log::field("sent", sent));
          },
          [&](const dc::MouseMove& c) {
            const InputRecord r = mouse_record(c.x, c.y, 0, input::kMouseMove | input::kMouseAbsolute);
            const auto sent = desktop_.send({&r, 1}).sent;
            BV_LOG_INFO(kDaemonLogTarget, "mouse-move", log::field("x", c.x), log::field("y", c.y),
                        log::field("sent", sent));
          },
          [&](const dc::MouseMoveNorm& c) { move_norm(c.fx, c.fy); },
          [&](const dc::SetActiveMonitor& c) { set_active_monitor(c.id); },
          [&](const dc::MouseClick& c) {
            const auto [down, up] = button_flags(c.button);
            const InputRecord r[] = {mouse_record(0, 0, button_data(c.button), down),
                                     mouse_record(0, 0, button_data(c.button), up)};
            const auto sent = desktop_.send(r).sent;
            BV_LOG_INFO(kDaemonLogTarget, "mouse-click", log::display("b", button_log_name(c.button)),
                        log::field("sent", sent));
          },
          [&](const dc::MouseDown& c) {
            const InputRecord r = mouse_record(0, 0, button_data(c.button), button_flags(c.button).first);
            const auto sent = desktop_.send({&r, 1}).sent;
            BV_LOG_INFO(kDaemonLogTarget, "mouse-down", log::display("b", button_log_name(c.button)),
                        log::field("sent", sent));
          },
          [&](const dc::MouseUp& c) {
            const InputRecord r = mouse_record(0, 0, button_data(c.button), button_flags(c.button).second);
            const auto sent = desktop_.send({&r, 1}).sent;
            BV_LOG_INFO(kDaemonLogTarget, "mouse-up", log::display("b", button_log_name(c.button)),
                        log::field("sent", sent));
          },
          [&](const dc::MouseScroll& c) {
            std::vector<InputRecord> r;
            if (c.dy != 0) r.push_back(mouse_record(0, 0, c.dy, input::kMouseWheel));
            if (c.dx != 0) r.push_back(mouse_record(0, 0, c.dx, input::kMouseHWheel));
            if (r.empty()) return;
            const auto sent = desktop_.send(r).sent;
            BV_LOG_INFO(kDaemonLogTarget, "mouse-scroll", log::field("dx", c.dx), log::field("dy", c.dy),
                        log::field("sent", sent));
          },
          [&](const dc::Type& c) { send_text(c.text); },
          [](const dc::Exit&) {},
      },
      command);
}

void Injection::set_active_monitor(const std::optional<std::string>& id) {
  monitor_id_ = id;
  desktop_.reread_monitors();
  cached_rect_ = desktop_.monitor_rect(id);
  const std::string shown = id.value_or("");
  if (cached_rect_) {
    BV_LOG_INFO(kDaemonLogTarget, "set-active-monitor", log::field("id", shown), log::field("left", cached_rect_->left),
                log::field("top", cached_rect_->top), log::field("w", cached_rect_->width()),
                log::field("h", cached_rect_->height()));
  } else {
    BV_LOG_WARN(kDaemonLogTarget, "set-active-monitor: rect lookup failed; MouseMoveNorm will fall back to primary-only",
                log::field("id", shown));
  }
}

void Injection::move_norm(float fx, float fy) {
  fx = clamp_unit(fx);
  fy = clamp_unit(fy);
  if (auto found = desktop_.monitor_rect(monitor_id_)) cached_rect_ = found;
  if (!cached_rect_) {
    const std::int32_t ax = input::saturating_i32(static_cast<float>(input::kAbsoluteMax) * fx);
    const std::int32_t ay = input::saturating_i32(static_cast<float>(input::kAbsoluteMax) * fy);
    const InputRecord r = mouse_record(ax, ay, 0, input::kMouseMove | input::kMouseAbsolute);
    const auto sent = desktop_.send({&r, 1}).sent;
    BV_LOG_INFO(kDaemonLogTarget, "mouse-move-norm (primary fallback)", log::field("ax", ax), log::field("ay", ay),
                log::field("sent", sent));
    return;
  }
  const ScreenRect& rect = *cached_rect_;
  const std::int32_t x = rect.left + injection_offset(fx, rect.width());
  const std::int32_t y = rect.top + injection_offset(fy, rect.height());
  const auto hover = desktop_.place_with_hover(x, y);
  BV_LOG_INFO(kDaemonLogTarget, "mouse-move-norm (SetCursorPos + 1px hover jiggle)", log::field("px", x),
              log::field("py", y), log::field("ok", hover.placed), log::field("jiggle_sent", hover.jiggle_sent));
}

void Injection::send_text(std::string_view text) {
  const auto foreground = desktop_.foreground_class();
  const bool console =
      foreground && std::find(std::begin(kConsoleWindowClasses), std::end(kConsoleWindowClasses), *foreground) !=
                        std::end(kConsoleWindowClasses);
  if (console) BV_LOG_DEBUG(kDaemonLogTarget, "send_text: console foreground detected \u2014 using VK path");
  std::size_t chars_sent = 0;
  std::size_t errors = 0;
  std::size_t pos = 0;
  // Typed text never reaches a log line: a character is named by its place in the text.
  for (std::size_t index = 0; pos < text.size(); ++index) {
    const char32_t ch = next_code_point(text, pos);
    std::vector<InputRecord> records;
    if (const auto vk = control_char_vk(ch)) {
      append_key_stroke(records, *vk);
    } else {
      std::optional<VkScan> scan;
      if (console && ch <= 0xFFFF) scan = desktop_.vk_key_scan(ch);
      const std::uint16_t key = scan ? static_cast<std::uint16_t>(*scan & 0xFF) : 0;
      if (scan && key >= 1 && key <= 254) {
        const std::uint16_t mods = static_cast<std::uint16_t>(*scan >> 8);
        if (mods & 0x02) records.push_back(keyboard_record(kVkControl, 0, 0));
        if (mods & 0x04) records.push_back(keyboard_record(kVkMenu, 0, 0));
        if (mods & 0x01) records.push_back(keyboard_record(kVkShift, 0, 0));
        append_key_stroke(records, key);
        if (mods & 0x01) records.push_back(keyboard_record(kVkShift, 0, input::kKeyUp));
        if (mods & 0x04) records.push_back(keyboard_record(kVkMenu, 0, input::kKeyUp));
        if (mods & 0x02) records.push_back(keyboard_record(kVkControl, 0, input::kKeyUp));
      } else {
        if (console) {
          BV_LOG_TRACE(kDaemonLogTarget, "no VK mapping; falling back to KEYEVENTF_UNICODE",
                       log::field("ch_index", index));
        }
        std::vector<std::uint16_t> units;
        if (ch >= 0x10000) {
          units = {static_cast<std::uint16_t>(0xD800 + ((ch - 0x10000) >> 10)),
                   static_cast<std::uint16_t>(0xDC00 + ((ch - 0x10000) & 0x3FF))};
        } else {
          units = {static_cast<std::uint16_t>(ch)};
        }
        for (const std::uint16_t unit : units) {
          records.push_back(keyboard_record(0, unit, input::kKeyUnicode));
          records.push_back(keyboard_record(0, unit, input::kKeyUnicode | input::kKeyUp));
        }
      }
    }
    const SendResult result = desktop_.send(records);
    if (result.sent < records.size()) {
      ++errors;
      BV_LOG_WARN(kDaemonLogTarget, "SendInput partial", log::field("ch_index", index),
                  log::field("sent", result.sent), log::field("expected", records.size()),
                  log::field("err", result.last_error));
    } else {
      ++chars_sent;
    }
  }
  BV_LOG_INFO(kDaemonLogTarget, "send_text done", log::field("chars_sent", chars_sent), log::field("errors", errors),
              log::field("console_foreground", console));
  if (errors != 0) {
    BV_LOG_WARN(kDaemonLogTarget, "send_text failed", log::display("error", fmt::format("{} char(s) failed to send", errors)));
  }
}

}  // namespace brimvale::input_dispatcher
