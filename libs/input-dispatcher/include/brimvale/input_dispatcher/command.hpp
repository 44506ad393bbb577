#pragma once
// The dispatcher's text protocol: one command per line, each carried-out command answered by
// "ok\n". The daemon parses lines into DaemonCommand; the service's client formats them. Pure;
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brimvale::input_dispatcher {

// The reply to every carried-out command.
inline constexpr std::string_view kReplyOk = "ok\n";

enum class DaemonButton : std::uint8_t { Left, Right, Middle, Back, Forward };

// "Left", "Right", ... (the names log fields show).
std::string_view button_log_name(DaemonButton button) noexcept;
// "left", "right", ... (the protocol's words).
std::string_view button_word(DaemonButton button) noexcept;

namespace daemon_command {
struct Type {
  std::string text;
  bool operator==(const Type&) const = default;
};
struct KeyDown {
  std::uint16_t vk = 0;
  bool extended = false;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  std::uint16_t vk = 0;
  bool extended = false;
  bool operator==(const KeyUp&) const = default;
};
struct MouseMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MouseMove&) const = default;
};
struct MouseMoveNorm {
  float fx = 0;
  float fy = 0;
  // NaN never equals itself; compare the bits so a parsed NaN matches the expected one.
  bool operator==(const MouseMoveNorm& other) const;
};
struct SetActiveMonitor {
  std::optional<std::string> id;
  bool operator==(const SetActiveMonitor&) const = default;
};
struct MouseClick {
  DaemonButton button = DaemonButton::Left;
  bool operator==(const MouseClick&) const = default;
};
struct MouseDown {
  DaemonButton button = DaemonButton::Left;
  bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
  DaemonButton button = DaemonButton::Left;
  bool operator==(const MouseUp&) const = default;
};
struct MouseScroll {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const MouseScroll&) const = default;
};
struct Exit {
  bool operator==(const Exit&) const = default;
};
}  // namespace daemon_command

// One parsed line, variants in protocol order.
using DaemonCommand =
    std::variant<daemon_command::Type, daemon_command::KeyDown, daemon_command::KeyUp, daemon_command::MouseMove,
                 daemon_command::MouseMoveNorm, daemon_command::SetActiveMonitor, daemon_command::MouseClick,
                 daemon_command::MouseDown, daemon_command::MouseUp, daemon_command::MouseScroll,
                 daemon_command::Exit>;

// The command of one line (valid UTF-8, line feed and trailing carriage returns removed);
// none for an unknown line (empty, unknown word, missing or malformed argument).
std::optional<DaemonCommand> parse_daemon_line(std::string_view line);

// The line the client writes for `command`, line feed included. Carriage returns and line
// feeds are left out of a typed text and a monitor id, so one command is always one line.
std::string format_daemon_command(const DaemonCommand& command);

// The shortest decimal text that reads back as the same float, positional, without a
// fractional part when integral ("0.5", "1", "0.1", "-3").
std::string shortest_float_text(float value);

}  // namespace brimvale::input_dispatcher
