#include "brimvale/input_dispatcher/command.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "brimvale/base/overloaded.hpp"
#include "brimvale/base/utf8.hpp"

namespace brimvale::input_dispatcher {
namespace {

namespace dc = daemon_command;

// The pieces of `rest` between runs of white space.
std::vector<std::string_view> command_tokens(std::string_view rest) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < rest.size()) {
    const std::size_t at = pos;
    const char32_t cp = next_code_point(rest, pos);
    if (is_unicode_space(cp)) {
      if (start != std::string_view::npos) out.push_back(rest.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(rest.substr(start));
  return out;
}

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool dec = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!(dec || (base == 16 && hex))) return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_vk(std::string_view s) {
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s, base)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s, 10)) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

std::optional<float> parse_f32(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // digits [. digits] [e [sign] digits], with at least one digit before the exponent
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The text is checked: strtof of the "C" locale reads it, overflow giving infinity.
  const std::string copy(s);
  return std::strtof(copy.c_str(), nullptr);
}

DaemonButton parse_button(std::string_view rest) {
  const std::string_view word = trim_unicode_space(rest);
  if (word == "right") return DaemonButton::Right;
  if (word == "middle") return DaemonButton::Middle;
  if (word == "back") return DaemonButton::Back;
  if (word == "forward") return DaemonButton::Forward;
  return DaemonButton::Left;
}

template <class T>
std::optional<DaemonCommand> parse_key(std::string_view rest) {
  const auto tokens = command_tokens(rest);
  if (tokens.empty()) return std::nullopt;
  const auto vk = parse_vk(tokens[0]);
  if (!vk) return std::nullopt;
  return T{*vk, tokens.size() >= 2 && tokens[1] == "extended"};
}

template <class T, class Parse>
std::optional<DaemonCommand> parse_pair(std::string_view rest, Parse parse) {
  const auto tokens = command_tokens(rest);
  if (tokens.size() < 2) return std::nullopt;
  const auto a = parse(tokens[0]);
  const auto b = parse(tokens[1]);
  if (!a || !b) return std::nullopt;
  return T{*a, *b};
}

std::string without_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string vk_text(std::uint16_t vk) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::uint16_t v = vk; v != 0; v = static_cast<std::uint16_t>(v >> 4)) hex.insert(hex.begin(), kDigits[v & 0xF]);
  while (hex.size() < 2) hex.insert(hex.begin(), '0');
  return "0x" + hex;
}

}  // namespace

bool dc::MouseMoveNorm::operator==(const MouseMoveNorm& other) const {
  return std::memcmp(&fx, &other.fx, sizeof fx) == 0 && std::memcmp(&fy, &other.fy, sizeof fy) == 0;
}

std::string_view button_log_name(DaemonButton button) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"Left", "Right", "Middle", "Back", "Forward"};
  return kNames[static_cast<std::size_t>(button)];
}

std::string_view button_word(DaemonButton button) noexcept {
  static constexpr std::array<std::string_view, 5> kWords = {"left", "right", "middle", "back", "forward"};
  return kWords[static_cast<std::size_t>(button)];
}

std::optional<DaemonCommand> parse_daemon_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  const auto space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  if (word == "type") return dc::Type{std::string(rest)};
  if (word == "exit") return dc::Exit{};
  if (word == "key-down") return parse_key<dc::KeyDown>(rest);
  if (word == "key-up") return parse_key<dc::KeyUp>(rest);
  if (word == "mouse-move") return parse_pair<dc::MouseMove>(rest, parse_i32);
  if (word == "mouse-move-norm") return parse_pair<dc::MouseMoveNorm>(rest, parse_f32);
  if (word == "mouse-scroll") return parse_pair<dc::MouseScroll>(rest, parse_i32);
  if (word == "mouse-click") return dc::MouseClick{parse_button(rest)};
  if (word == "mouse-down") return dc::MouseDown{parse_button(rest)};
  if (word == "mouse-up") return dc::MouseUp{parse_button(rest)};
  if (word == "set-active-monitor") {
    const std::string_view id = trim_unicode_space(rest);
    return dc::SetActiveMonitor{id.empty() ? std::nullopt : std::optional<std::string>(id)};
  }
  return std::nullopt;
}

std::string shortest_float_text(float value) {
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

std::string format_daemon_command(const DaemonCommand& command) {
  return std::visit(
      Overloaded{
          [](const dc::Type& c) { return "type " + without_line_breaks(c.text) + "\n"; },
          [](const dc::KeyDown& c) { return "key-down " + vk_text(c.vk) + (c.extended ? " extended\n" : "\n"); },
          [](const dc::KeyUp& c) { return "key-up " + vk_text(c.vk) + (c.extended ? " extended\n" : "\n"); },
          [](const dc::MouseMove& c) { return "mouse-move " + std::to_string(c.x) + " " + std::to_string(c.y) + "\n"; },
          [](const dc::MouseMoveNorm& c) {
            return "mouse-move-norm " + shortest_float_text(c.fx) + " " + shortest_float_text(c.fy) + "\n";
          },
          [](const dc::SetActiveMonitor& c) {
            return c.id ? "set-active-monitor " + without_line_breaks(*c.id) + "\n" : std::string("set-active-monitor\n");
          },
          [](const dc::MouseClick& c) { return "mouse-click " + std::string(button_word(c.button)) + "\n"; },
          [](const dc::MouseDown& c) { return "mouse-down " + std::string(button_word(c.button)) + "\n"; },
          [](const dc::MouseUp& c) { return "mouse-up " + std::string(button_word(c.button)) + "\n"; },
          [](const dc::MouseScroll& c) {
            return "mouse-scroll " + std::to_string(c.dx) + " " + std::to_string(c.dy) + "\n";
          },
          [](const dc::Exit&) { return std::string("exit\n"); },
      },
      command);
}

}  // namespace brimvale::input_dispatcher
