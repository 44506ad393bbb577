// The dispatcher's text protocol: every line form the daemon reads, and every line the
// client writes.

#include "brimvale/input_dispatcher/command.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brimvale::input_dispatcher {
namespace {

namespace dc = daemon_command;
using B = DaemonButton;

struct ParseCase {
  std::string line;
  std::optional<DaemonCommand> expected;
};

TEST(DaemonLine, EveryFormParsesAsTheProtocolSays) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<ParseCase> cases = {
      {"type hello", dc::Type{"hello"}},
      {"type  x", dc::Type{" x"}},
      {"type a  b ", dc::Type{"a  b "}},
      {"type", dc::Type{""}},
      {"exit", dc::Exit{}},
      {"exit now please", dc::Exit{}},
      {"key-down 0x41", dc::KeyDown{0x41, false}},
      {"key-down 65 extended", dc::KeyDown{65, true}},
      {"key-down 0X0d", dc::KeyDown{0x0D, false}},
      {"key-down 0x+41", dc::KeyDown{0x41, false}},
      {"key-down +65", dc::KeyDown{65, false}},
      {"key-down 0xFFFF", dc::KeyDown{0xFFFF, false}},
      {"key-down 0x41 Extended", dc::KeyDown{0x41, false}},
      {"key-down 0x41 junk extended", dc::KeyDown{0x41, false}},
      {"key-up 0xA1 extended", dc::KeyUp{0xA1, true}},
      {"key-up\t0x25\textended", std::nullopt},  // the word ends at a space only
      {"key-up 0x25\textended", dc::KeyUp{0x25, true}},
      {"key-down", std::nullopt},
      {"key-down 0xZZ", std::nullopt},
      {"key-down 0x", std::nullopt},
      {"key-down -1", std::nullopt},
      {"key-down 0x10000", std::nullopt},
      {"key-down 65536", std::nullopt},
      {"key-down 0x+", std::nullopt},
      {"mouse-move 10 -20", dc::MouseMove{10, -20}},
      {"mouse-move 1 2 3", dc::MouseMove{1, 2}},
      {"mouse-move +7 \u3000 2147483647", dc::MouseMove{7, 2147483647}},
      {"mouse-move -2147483648 0", dc::MouseMove{-2147483648, 0}},
      {"mouse-move 1", std::nullopt},
      {"mouse-move 2147483648 0", std::nullopt},
      {"mouse-move 1.5 2", std::nullopt},
      {"mouse-move-norm 0.5 .25", dc::MouseMoveNorm{0.5f, 0.25f}},
      {"mouse-move-norm 1e-3 -2", dc::MouseMoveNorm{1e-3f, -2.0f}},
      {"mouse-move-norm NaN INF", dc::MouseMoveNorm{nan, inf}},
      {"mouse-move-norm -Infinity 1.", dc::MouseMoveNorm{-inf, 1.0f}},
      {"mouse-move-norm 0.5", std::nullopt},
      {"mouse-move-norm 0.5 x", std::nullopt},
      {"mouse-move-norm . 1", std::nullopt},
      {"mouse-move-norm 1e 1", std::nullopt},
      {"mouse-move-norm 0x1p3 1", std::nullopt},
      {"mouse-scroll 0 -120", dc::MouseScroll{0, -120}},
      {"mouse-scroll 0", std::nullopt},
      {"mouse-click right", dc::MouseClick{B::Right}},
      {"mouse-click Right", dc::MouseClick{B::Left}},
      {"mouse-click", dc::MouseClick{B::Left}},
      {"mouse-click   back  ", dc::MouseClick{B::Back}},
      {"mouse-down middle", dc::MouseDown{B::Middle}},
      {"mouse-up forward", dc::MouseUp{B::Forward}},
      {"mouse-up wheel", dc::MouseUp{B::Left}},
      {"set-active-monitor", dc::SetActiveMonitor{std::nullopt}},
      {"set-active-monitor   ", dc::SetActiveMonitor{std::nullopt}},
      {"set-active-monitor  \\\\.\\DISPLAY2 ", dc::SetActiveMonitor{"\\\\.\\DISPLAY2"}},
      {"set-active-monitor Dell Left", dc::SetActiveMonitor{"Dell Left"}},
      {"", std::nullopt},
      {" type x", std::nullopt},
      {"Type x", std::nullopt},
      {"EXIT", std::nullopt},
      {"mouse-wiggle 1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_daemon_line(c.line), c.expected) << c.line;
  }
}

struct FormatCase {
  DaemonCommand command;
  std::string line;
};

TEST(DaemonLine, TheClientWritesOneExactLinePerCommand) {
  const std::vector<FormatCase> cases = {
      {dc::Type{"hi there"}, "type hi there\n"},
      {dc::Type{"a\r\nb\nc\r"}, "type abc\n"},
      {dc::KeyDown{0x0D, false}, "key-down 0x0D\n"},
      {dc::KeyDown{0x5, false}, "key-down 0x05\n"},
      {dc::KeyUp{0xA1, true}, "key-up 0xA1 extended\n"},
      {dc::KeyUp{0x1234, false}, "key-up 0x1234\n"},
      {dc::MouseMove{-5, 7}, "mouse-move -5 7\n"},
      {dc::MouseMoveNorm{0.5f, 1.0f}, "mouse-move-norm 0.5 1\n"},
      {dc::MouseMoveNorm{0.1f, 0.0f}, "mouse-move-norm 0.1 0\n"},
      {dc::MouseMoveNorm{1e-7f, -3.0f}, "mouse-move-norm 0.0000001 -3\n"},
      {dc::SetActiveMonitor{std::nullopt}, "set-active-monitor\n"},
      {dc::SetActiveMonitor{"DP-1\n"}, "set-active-monitor DP-1\n"},
      {dc::MouseClick{B::Left}, "mouse-click left\n"},
      {dc::MouseDown{B::Back}, "mouse-down back\n"},
      {dc::MouseUp{B::Forward}, "mouse-up forward\n"},
      {dc::MouseScroll{0, -1}, "mouse-scroll 0 -1\n"},
      {dc::Exit{}, "exit\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_daemon_command(c.command), c.line);
  }
}

TEST(DaemonLine, FloatsReadBackAsTheSameValue) {
  for (const float v : {0.1f, 0.333333343f, 1.0f / 3.0f, 0.99999994f, 1e-20f, 123456.789f, 5e-45f}) {
    const std::string line = format_daemon_command(dc::MouseMoveNorm{v, -v});
    EXPECT_EQ(line.find_first_of("eE", std::string_view("mouse-move-norm ").size()), std::string::npos) << line;
    ASSERT_EQ(parse_daemon_line(line.substr(0, line.size() - 1)), (DaemonCommand{dc::MouseMoveNorm{v, -v}})) << line;
  }
}

}  // namespace
}  // namespace brimvale::input_dispatcher
