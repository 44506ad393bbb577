// The agent over the console session as logind tells it, with logind on a private system bus
// (the real loginctl asks a logind the test controls) and the session's display a private X
// server: the workstation lock locks the console session and the viewer learns whether it
// took, and the capture loop moves to the secure-desktop capture while the session is locked.

#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../main/agent_test_support.hpp"
#include "brimvale/base/endian.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/testing/fake_lightdm.hpp"
#include "brimvale/testing/fake_logind.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "main/daemon.hpp"
#include "main/display_host.hpp"
#include "main/startup.hpp"

namespace brimvale::capture_agent {
namespace {

namespace ab = proto::agent_bound;
namespace bt = ::brimvale::testing;
using namespace ::brimvale::capture_agent::testing;

struct AgentFrame {
  bool video = false;
  std::string json;
};

std::optional<AgentFrame> read_agent_frame(PipePeer& peer) {
  const auto word = peer.read_exact(4);
  if (!word) return std::nullopt;
  const std::uint32_t raw = load_be32(reinterpret_cast<const std::uint8_t*>(word->data()));
  const auto body = peer.read_exact(raw & ~proto::kAgentBinaryFrameFlag);
  if (!body) return std::nullopt;
  return AgentFrame{(raw & proto::kAgentBinaryFrameFlag) != 0, *body};
}

class ConsoleSession : public ::testing::Test {
 protected:
  ConsoleSession() {
    logind.put_session({.name = "2", .uid = bt::kOtherAccountUid, .user_name = "nobody", .display = server.name()});
    logind.set_active_session("2");
  }
  ~ConsoleSession() override { stop_agent(); }

  // The agent as its program builds it over this machine: the host's session table is logind's.
  void start_agent(std::chrono::milliseconds lock_confirm = platform::kSessionLockConfirmTimeout) {
    auto options = agent_display_host_options(host, nullptr, std::make_shared<ProcessFlags>());
    options.controls.commands = loginctl;
    options.lock_confirm_timeout = lock_confirm;
    DaemonOptions o{.endpoint = ServiceEndpoint{pipes, ::geteuid(), {}}};
    o.session_id = 2;
    o.host = std::make_shared<DisplayHost>(std::move(options));
    o.environment.set("USERPROFILE", (dir.path() / "profile").string());
    o.pool = &rt.blocking_pool();
    done = std::async(std::launch::async, [this, o = std::move(o)]() mutable { rt.block_on(run_daemon(std::move(o))); });
    auto peer = service.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(kind_of(peer->expect_frame()), "agent");
    peer->send_frame(R"({"kind":"ok"})");
    agent.emplace(std::move(*peer));
    // What the service asks at a viewer's pairing: from then on pictures are wanted.
    agent->send_frame(proto::encode(ab::ForceKeyframe{}));
  }

  // Shuts the agent down and returns the JSON events it sent until it exited.
  std::vector<std::string> stop_agent() {
    std::vector<std::string> events;
    if (!done.valid()) return events;
    agent->send_frame(proto::encode(ab::Shutdown{}));
    if (raw_reads_) {
      // The frames' boundaries are lost: read to the end.
      const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
      while (drain_some() && std::chrono::steady_clock::now() < limit) {
      }
    }
    while (auto frame = raw_reads_ ? std::nullopt : read_agent_frame(*agent)) {
      if (!frame->video) events.push_back(frame->json);
    }
    done.get();
    return events;
  }

  // Reads and drops whatever the agent has sent (for at most 50 ms); false at its end.
  bool drain_some() {
    raw_reads_ = true;
    pollfd p{agent->fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return true;
    char buffer[65536];
    return ::recv(agent->fd(), buffer, sizeof buffer, 0) > 0;
  }

  // Keeps reading the agent's frames (so that it never waits on its queue) until `line` is in
  // the log; false when kWaitLimit passed first.
  bool frames_until_logged(const log::CaptureLogs& logs, const std::string& line) {
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < limit) {
      if (logs.text().find(line) != std::string::npos) return true;
      drain_some();
    }
    return logs.text().find(line) != std::string::npos;
  }

  bt::Xvfb server{320, 240};
  bt::PrivateSystemBus bus;
  bt::FakeLogind logind{bus};
  std::shared_ptr<platform::SystemCommandRunner> loginctl = std::make_shared<platform::SystemCommandRunner>(
      platform::Environment{{"PATH", bus.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  bt::TempDir dir{"bv-agent-console"};
  platform::Host host{platform::HostParts{
      .environment = platform::Environment{{"DISPLAY", server.name()},
                                           {"PATH", bus.path()},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
      .folders = platform::Folders::under(dir.path()),
      .sessions = std::shared_ptr<platform::SessionTable>(platform::logind_session_table(*loginctl))}};
  platform::NamedPipes pipes{dir.path() / "run"};
  runtime::Runtime rt{2};
  ServiceEnd service{pipes, ipc::kAgentPipeName};
  ServiceEnd audio{pipes, ipc::kAudioPipeName};
  std::optional<PipePeer> agent;
  std::future<void> done;
  bool raw_reads_ = false;
};

// Waits (up to kWaitLimit) until `line` is in the log.
bool logged(const log::CaptureLogs& logs, const std::string& line) {
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  while (logs.text().find(line) == std::string::npos) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The viewer's lock request locks the console session through logind, and the host's lock state
// that follows says whether the session showed it: by logind's LockedHint (the lockers of GNOME
// and KDE set it), by the display manager's greeter in front (light-locker hands over to
// LightDM's), or by nothing within the wait.
TEST_F(ConsoleSession, LockLocksTheConsoleSessionAndTheViewerLearnsWhetherItTook) {
  if (::geteuid() != 0) GTEST_SKIP() << "logind's bus is reached through loginctl in a namespace of its own: root only";
  enum class Locker { LockedHint, Greeter, None };
  struct Case {
    Locker locker;
    std::string state;
    std::string log_line;
  };
  for (const Case& c : {
           Case{Locker::LockedHint, R"({"kind":"host_locked","locked":true})",
                R"(INFO brimvale_capture_agent: AgentBound::LockWorkstation OK confirmed_by="LockedHint")"},
           Case{Locker::Greeter, R"({"kind":"host_locked","locked":true})",
                R"(INFO brimvale_capture_agent: AgentBound::LockWorkstation OK confirmed_by="greeter in front")"},
           Case{Locker::None, R"({"kind":"host_locked","locked":false})",
                "WARN brimvale_capture_agent: lock_workstation failed error=LockWorkStation: session 2 did not lock "
                "within 300 ms (no screen locker answered)"},
       }) {
    SCOPED_TRACE(c.log_line);
    logind.set_locked_hint("2", false);
    logind.set_active_session("2");
    std::optional<bt::ScreenLocker> locker;
    if (c.locker == Locker::LockedHint) locker.emplace(bus, "2");
    std::optional<bt::FakeLightDM> display_manager;
    std::future<void> hand_over;
    const auto requests = logind.lock_requests().size();
    if (c.locker == Locker::Greeter) {
      display_manager.emplace(bus, logind, bt::FakeLightDMSeat{.user_session = "2", .user_name = "nobody"});
      // What light-locker does once it covered the screen: it asks the seat for the greeter.
      hand_over = std::async(std::launch::async, [&] {
        if (!logind.wait_for_lock_requests(requests + 1)) return;
        (void)loginctl->run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DisplayManager",
                             bt::FakeLightDM::kSeatPath, "org.freedesktop.DisplayManager.Seat.SwitchToGreeter"});
      });
    }
    log::CaptureLogs logs;
    start_agent(std::chrono::milliseconds(c.locker == Locker::None ? 300 : 10'000));
    agent->send_frame(proto::encode(ab::LockWorkstation{}));
    EXPECT_TRUE(logged(logs, c.log_line)) << logs.text();
    const auto events = stop_agent();
    if (hand_over.valid()) hand_over.get();

    ASSERT_EQ(logind.lock_requests().size(), requests + 1);
    EXPECT_EQ(logind.lock_requests().back(), "2");
    EXPECT_NE(std::find(events.begin(), events.end(), c.state), events.end()) << ::testing::PrintToString(events);
    if (display_manager) {
      EXPECT_EQ(display_manager->greeter_requests(), 1);
      display_manager->log_back_in();
    }
  }
}

// The secure desktop is the locked session: the capture loop switches to the secure-desktop
// capture while logind says the console session is locked, and back once it is not.
TEST_F(ConsoleSession, CaptureFollowsTheConsoleSessionsLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "logind's bus is reached through loginctl in a namespace of its own: root only";
  log::CaptureLogs logs;
  start_agent();
  constexpr std::string_view kTransition =
      "INFO brimvale_host_session::capture_loop: active input desktop transition; switching capture "
      "backend (BitBlt on secure desktop, DDA otherwise) secure=";
  logind.set_locked_hint("2", true);
  ASSERT_TRUE(frames_until_logged(logs, std::string(kTransition) + "true")) << logs.text();
  logind.set_locked_hint("2", false);
  ASSERT_TRUE(frames_until_logged(logs, std::string(kTransition) + "false")) << logs.text();
}

}  // namespace
}  // namespace brimvale::capture_agent
