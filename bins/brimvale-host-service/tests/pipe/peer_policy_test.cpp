// The service's peer policy: who the ui pipe serves and who may change the provisioning,
// which agents are admitted and with which session, and which audio peers are taken.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "brimvale/platform/sessions.hpp"
#include "brimvale/testing/temp_dir.hpp"

#include "win/pipe/peer_policy.hpp"

namespace brimvale::host_service::win::pipe {
namespace {

constexpr std::uint32_t kConsoleUser = 1000;
constexpr std::uint32_t kOtherUser = 1001;

class HostPolicy : public ::testing::Test {
 protected:
  // Every id names one process, started at tick 1.
  std::shared_ptr<StartedProcesses> started =
      std::make_shared<StartedProcesses>([](std::int32_t) { return std::optional<std::uint64_t>(1); });
  std::optional<std::uint32_t> console = kConsoleUser;
  // pid -> session of the peer, and session -> its user, as the system would tell them.
  std::map<std::int32_t, std::uint32_t> sessions{{100, 1}, {200, 2}, {300, 3}};
  std::map<std::uint32_t, std::uint32_t> session_users{{1, kConsoleUser}, {2, kOtherUser}};
  HostPeerPolicy policy{started, [this] { return console; },
                        [this](const PeerCredentials& p) -> std::optional<std::uint32_t> {
                          auto it = sessions.find(p.pid);
                          if (it == sessions.end()) return std::nullopt;
                          return it->second;
                        },
                        [this](std::uint32_t session) -> std::optional<std::uint32_t> {
                          auto it = session_users.find(session);
                          if (it == session_users.end()) return std::nullopt;
                          return it->second;
                        }};
};

TEST_F(HostPolicy, TheUiPipeServesRootTheConsoleUserAndOurDeskApp) {
  struct Case {
    PeerCredentials peer;
    bool allowed;
    bool privileged;
  };
  started->add_desk_app(300, 3);
  const Case cases[] = {
      {{0, 0, 10}, true, true},                       // root
      {{kConsoleUser, kConsoleUser, 11}, true, false},  // the console user's own processes
      {{kConsoleUser, kConsoleUser, 300}, true, true},  // the desk app the service started
      {{1001, 1001, 12}, false, false},               // another account
      {{1001, 1001, 300}, true, true},                // the started desk app, whatever its account
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.ui_peer_allowed(c.peer), c.allowed) << c.peer.uid << "/" << c.peer.pid;
    EXPECT_EQ(policy.ui_peer_privileged(c.peer), c.privileged) << c.peer.uid << "/" << c.peer.pid;
  }
  // Nobody at the console: only root and our own desk app.
  console.reset();
  EXPECT_FALSE(policy.ui_peer_allowed({kConsoleUser, kConsoleUser, 11}));
  EXPECT_TRUE(policy.ui_peer_allowed({0, 0, 10}));
  started->remove_desk_app(300);
  EXPECT_FALSE(policy.ui_peer_privileged({1001, 1001, 300}));
}

TEST_F(HostPolicy, BeforeTheSupervisorRecordsAgentsAPeerMustBeInTheSessionItClaims) {
  auto admitted = policy.admit_agent({kConsoleUser, kConsoleUser, 100}, 1);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->session_id, 1u);
  EXPECT_FALSE(policy.admit_agent({kConsoleUser, kConsoleUser, 100}, 2));  // claims another session
  EXPECT_FALSE(policy.admit_agent({kConsoleUser, kConsoleUser, 999}, 1));  // its session is unknown
}

TEST_F(HostPolicy, BeforeTheSupervisorRecordsAgentsOnlyRootAndTheSessionsUserAreAdmitted) {
  struct Case {
    PeerCredentials peer;
    std::uint32_t claimed;
    bool account_allowed;  // before the Hello is read
    std::optional<std::uint32_t> session;  // handed on, or refused
  };
  const Case cases[] = {
      {{kConsoleUser, kConsoleUser, 100}, 1, true, 1},   // the user of its own session
      {{kOtherUser, kOtherUser, 100}, 1, false, {}},     // another account in that session
      {{kOtherUser, kOtherUser, 200}, 2, true, 2},       // the user of session 2, in session 2
      {{kConsoleUser, kConsoleUser, 200}, 2, false, {}}, // not the user of session 2
      {{0, 0, 100}, 1, true, 1},                         // root, in its session
      {{0, 0, 100}, 2, true, {}},                        // root, claiming another session
      {{kConsoleUser, kConsoleUser, 300}, 3, false, {}}, // a session with no known user
      {{0, 0, 300}, 3, true, 3},
      {{kConsoleUser, kConsoleUser, 999}, 1, false, {}}, // no known session
      {{0, 0, 999}, 4, true, 4},                         // root with no known session: its claim
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.agent_peer_allowed(c.peer), c.account_allowed) << c.peer.uid << "/" << c.peer.pid;
    const auto admitted = policy.admit_agent(c.peer, c.claimed);
    EXPECT_EQ(admitted ? std::optional(admitted->session_id) : std::nullopt, c.session)
        << c.peer.uid << "/" << c.peer.pid << " claiming " << c.claimed;
  }
}

TEST_F(HostPolicy, OnceTheSupervisorRecordsAgentsOnlyItsAgentsAreAdmittedWithTheirSession) {
  started->add_agent(200, 7);
  // The session is the one the agent was started in, not the one it claims.
  auto admitted = policy.admit_agent({0, 0, 200}, 2);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->session_id, 7u);
  // A process the supervisor did not start is refused even in the session it claims, and
  // before its Hello is read, root or not.
  EXPECT_FALSE(policy.admit_agent({kConsoleUser, kConsoleUser, 100}, 1));
  EXPECT_TRUE(policy.agent_peer_allowed({0, 0, 200}));
  EXPECT_FALSE(policy.agent_peer_allowed({kConsoleUser, kConsoleUser, 100}));
  EXPECT_FALSE(policy.agent_peer_allowed({0, 0, 100}));
  started->remove_agent(200);
  EXPECT_FALSE(policy.admit_agent({0, 0, 200}, 7));
}

TEST_F(HostPolicy, ASupervisorThatHasStartedNothingYetStillEndsAdmissionByClaim) {
  EXPECT_TRUE(policy.admit_agent({kConsoleUser, kConsoleUser, 100}, 1));
  started->set_supervisor_present();
  EXPECT_FALSE(policy.admit_agent({kConsoleUser, kConsoleUser, 100}, 1));
}

TEST_F(HostPolicy, AudioIsTakenFromStartedAgentsAndFromAdmittedOnesWhileTheirConnectionIsOpen) {
  EXPECT_FALSE(policy.audio_peer_allowed({kConsoleUser, kConsoleUser, 100}));
  std::optional<PipePeerPolicy::AgentAdmission> first = policy.admit_agent({kConsoleUser, kConsoleUser, 100}, 1);
  std::optional<PipePeerPolicy::AgentAdmission> second = policy.admit_agent({kConsoleUser, kConsoleUser, 100}, 1);
  EXPECT_TRUE(policy.audio_peer_allowed({kConsoleUser, kConsoleUser, 100}));
  first.reset();
  EXPECT_TRUE(policy.audio_peer_allowed({kConsoleUser, kConsoleUser, 100}));  // the second is still open
  second.reset();
  EXPECT_FALSE(policy.audio_peer_allowed({kConsoleUser, kConsoleUser, 100}));

  started->add_agent(200, 2);
  EXPECT_TRUE(policy.audio_peer_allowed({0, 0, 200}));
}


// A recorded process is known by its id and its start: a process that gets a recorded id after
// the recorded one ended gets nothing, and neither does one that has ended but waits to be
// reaped.
TEST(StartedProcessRecords, AnIdCountsOnlyForTheProcessThatWasRecorded) {
  std::map<std::int32_t, std::optional<std::uint64_t>> starts{{200, 5}, {300, 9}};
  StartedProcesses started([&](std::int32_t pid) { return starts[pid]; });
  started.add_agent(200, 7);
  started.add_desk_app(300, 7);
  EXPECT_EQ(started.agent_session(200), 7u);
  EXPECT_EQ(started.desk_app_session(300), 7u);
  starts[200] = 6;  // the agent ended and its id went to a new process
  starts[300] = std::nullopt;  // ended, not yet forgotten
  EXPECT_EQ(started.agent_session(200), std::nullopt);
  EXPECT_FALSE(started.is_desk_app(300));
  EXPECT_TRUE(started.supervisor_present());
}

TEST(StartedProcessRecords, ARealProcessIsKnownWhileItRuns) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  StartedProcesses started;
  started.add_agent(child, 3);
  EXPECT_EQ(started.agent_session(child), 3u);
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // ended, still a zombie
  EXPECT_EQ(started.agent_session(child), std::nullopt);
  ::waitpid(child, nullptr, 0);
}

// logind's state files name sessions by logind's own names ("c2"), never by a number the
// session stand-in made of them.
TEST(LogindState, UsersAreReadUnderLogindsNamesOfTheSessions) {
  brimvale::testing::TempDir state("bv-logind-state");
  std::filesystem::create_directories(state.path() / "sessions");
  std::filesystem::create_directories(state.path() / "seats");
  std::ofstream(state.path() / "sessions" / "c2") << "# This is private data. Do not parse.\nUID=1000\nUSER=ann\n";
  std::ofstream(state.path() / "sessions" / "7") << "UID=1001\n";
  std::ofstream(state.path() / "seats" / "seat0") << "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\n";
  EXPECT_EQ(logind_session_user(platform::session_id_of_logind("c2").value(), state.path()), 1000u);
  EXPECT_EQ(logind_session_user(7, state.path()), 1001u);
  EXPECT_EQ(logind_session_user(2, state.path()), std::nullopt) << "no session is named 2";
  EXPECT_EQ(logind_session_user(1, state.path()), std::nullopt);
  EXPECT_EQ(logind_console_user(state.path()), 1000u);
}

}  // namespace
}  // namespace brimvale::host_service::win::pipe
