// The input smoke run over scripted standard input: which lines are forwarded, skipped or run as
// power actions (through a recording runner), how the loop ends, and the count it reports.

#include <gtest/gtest.h>

#include <sstream>

#include "../support/host_service_test_support.hpp"
#include "win/input_smoke.hpp"

namespace brimvale::host_service::win {
namespace {

using Argv = std::vector<std::string>;
namespace ie = proto::input_event;

constexpr std::string_view kShell = "brimvale_host_service::win: ";

class InputSmokeTest : public host_service::testing::HostServiceTest {
 protected:
  platform::RecordingCommandRunner& runner() {
    return dynamic_cast<platform::RecordingCommandRunner&>(host_.commands());
  }

  InputSmokeOptions options() {
    InputSmokeOptions o;
    o.control = ::brimvale::input::control_platform_of(host_);
    o.control.process_user_sid = [] { return std::optional<std::string>("S-1-22-1-1000"); };
    o.control.active_console_session = [] { return 2u; };
    o.spawn_dispatcher = [this](const boost::asio::any_io_executor&) {
      auto [tx, rx] = session::make_input_dispatcher_channel();
      if (dispatcher_gone_) rx.close();
      dispatcher_.emplace(std::move(rx));
      return std::move(tx);
    };
    o.settle = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    return o;
  }

  std::uint64_t smoke(const std::string& input) {
    std::istringstream in(input);
    return run_input_smoke(in, options());
  }

  std::vector<session::InputDispatcherMessage> forwarded() {
    std::vector<session::InputDispatcherMessage> out;
    for (;;) {
      auto item = dispatcher_->try_recv();
      if (item.index() != 0) break;
      out.push_back(std::move(std::get<0>(item)));
    }
    return out;
  }

  // The shell's lines from the message on, in order.
  std::vector<std::string> shell_lines() const {
    std::vector<std::string> out;
    for (const auto& line : logs_.lines()) {
      const auto at = line.find(kShell);
      if (at != std::string::npos) out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    }
    return out;
  }

  bool dispatcher_gone_ = false;
  std::optional<session::InputDispatcherReceiver> dispatcher_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(InputSmokeTest, EmptyInput) {
  EXPECT_EQ(smoke(""), 0u);
  EXPECT_EQ(shell_lines(),
            (std::vector<std::string>{
                "INFO brimvale_host_service::win: Path B input smoke: initializing dispatcher",
                "INFO brimvale_host_service::win: dispatcher initialized; reading InputEvent JSON from stdin",
                "INFO brimvale_host_service::win: input smoke done \u2014 dropping dispatcher tx, dispatcher will "
                "exit count=0"}));
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{kInputSmokeSettle});
}

TEST_F(InputSmokeTest, LinesForwardedSkippedAndCounted) {
  const std::string input =
      "\n   \n# a comment\n  # another\n"
      "  {\"kind\":\"MouseMove\",\"x\":1.0,\"y\":2.0}  \r\n"
      "plain text\n"
      "{\"x\":1}\n"
      "{\"kind\":\"MouseMove\",\"x\":3.0,\"y\":4.0}";  // the last line has no line feed
  EXPECT_EQ(smoke(input), 2u);
  EXPECT_EQ(forwarded(), (std::vector<session::InputDispatcherMessage>{proto::InputEvent(ie::MouseMove{1, 2}),
                                                                        proto::InputEvent(ie::MouseMove{3, 4})}));
  EXPECT_EQ(lines_with("skipping invalid InputEvent JSON").size(), 2u);
  EXPECT_EQ(lines_with("line=\"plain text\"").size(), 1u);
  EXPECT_EQ(lines_with("forwarding to dispatcher ev=MouseMove").size(), 2u);
}

TEST_F(InputSmokeTest, HostControlCommands) {
  runner().answer({"loginctl", "lock-session"}, platform::CommandResult{1, ""});
  const std::string input =
      "{\"kind\":\"HostControl\",\"cmd\":{\"kind\":\"set_paused\",\"paused\":true}}\n"
      "{\"kind\":\"HostControl\",\"cmd\":{\"kind\":\"lock_workstation\"}}\n"
      "{\"kind\":\"HostControl\",\"cmd\":{\"kind\":\"reboot\"}}\n"
      "{\"kind\":\"HostControl\",\"cmd\":{\"kind\":\"shutdown\"}}\n"
      "{\"kind\":\"HostControl\",\"cmd\":{\"kind\":\"logoff_active_session\"}}\n"
      "{\"kind\":\"HostControl\",\"cmd\":{\"kind\":\"send_ctrl_alt_del\"}}\n";
  EXPECT_EQ(smoke(input), 6u);
  EXPECT_TRUE(forwarded().empty());
  EXPECT_EQ(runner().calls(), (std::vector<Argv>{{"loginctl", "lock-session", "2"},
                                                 {"systemd-run", "--quiet", "--collect", "--on-active=5", "--timer-property=AccuracySec=100ms", "systemctl", "reboot"},
                                                 {"systemd-run", "--quiet", "--collect", "--on-active=5", "--timer-property=AccuracySec=100ms", "systemctl", "poweroff"},
                                                 {"loginctl", "terminate-session", "2"}}));
  EXPECT_EQ(lines_with("INFO brimvale_host_service::win: host control cmd=").size(), 6u);
  EXPECT_EQ(lines_with("WARN brimvale_host_service::win: unsupported HostControlCmd in input-smoke (use through real "
                       "session for full set) other=")
                .size(),
            1u);
  EXPECT_EQ(lines_with("WARN brimvale_host_service::win: host control failed error=LockWorkStation: loginctl "
                       "lock-session 2 exited with status 1 cmd=")
                .size(),
            1u);
  EXPECT_EQ(lines_with("host control failed error=SendSAS blocked by Windows policy.").size(), 1u);
}

TEST_F(InputSmokeTest, ClosedDispatcherEndsTheLoop) {
  dispatcher_gone_ = true;
  EXPECT_EQ(smoke("{\"kind\":\"MouseMove\",\"x\":1.0,\"y\":2.0}\n{\"kind\":\"HostControl\",\"cmd\":{\"kind\":"
                  "\"reboot\"}}\n"),
            0u);
  EXPECT_EQ(lines_with("WARN brimvale_host_service::win: dispatcher channel closed; exiting smoke loop").size(), 1u);
  EXPECT_TRUE(runner().calls().empty());  // nothing after the closed channel is read
  EXPECT_EQ(lines_with("dispatcher will exit count=0").size(), 1u);
}

TEST_F(InputSmokeTest, InvalidUtf8EndsTheLoop) {
  EXPECT_EQ(smoke("{\"kind\":\"MouseMove\",\"x\":1.0,\"y\":2.0}\n\xFF\xFE\n{\"kind\":\"MouseMove\",\"x\":1.0,\"y\":"
                  "2.0}\n"),
            1u);
  EXPECT_EQ(lines_with("WARN brimvale_host_service::win: stdin read error; exiting smoke loop").size(), 1u);
  EXPECT_EQ(lines_with("dispatcher will exit count=1").size(), 1u);
}

TEST_F(InputSmokeTest, TypedTextNeverReachesTheLog) {
  EXPECT_EQ(smoke("{\"kind\":\"TypeChar\",\"text\":\"PLANTED-TYPED\"}\n"
                  "{\"kind\":\"ClipboardText\",\"text\":\"PLANTED-CLIP\"}\n"),
            2u);
  EXPECT_EQ(forwarded().size(), 2u);
  EXPECT_EQ(lines_with("forwarding to dispatcher ev=TypeChar { .. }").size(), 1u);
  EXPECT_TRUE(lines_with("PLANTED").empty());
}

}  // namespace
}  // namespace brimvale::host_service::win
