#pragma once
// Which peers the service's pipes serve. The pipes themselves are reachable by every local
// account; each server asks its policy about the peer's credentials (uid and pid, taken by
// the system when the peer connected) before it serves the connection:
//
// - ui pipe: the console session's user and root; the requests that change provisioning,
//   the conductor URL or the credential only from root or a desk app the service started;
// - agent pipe: a capture agent the agent supervisor started, or, while no supervisor
//   records its agents, root or the user of the peer's own session, in the session its Hello
//   claims; the session handed on is always the one the service knows from the peer, never
//   the claim alone. The account is checked before anything is read from the peer;
// - audio pipe: a process the supervisor started as an agent, or one admitted on the agent
//   pipe whose agent connection is still open.
//
// Policies are shared by every connection task: their methods are thread-safe and do not block
// beyond short reads of system files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "brimvale/platform/named_pipe.hpp"

namespace brimvale::host_service::win::pipe {

using platform::PeerCredentials;

class PipePeerPolicy {
 public:
  virtual ~PipePeerPolicy() = default;

  // Whether the ui pipe serves this peer at all.
  virtual bool ui_peer_allowed(const PeerCredentials& peer) = 0;
  // Whether this ui peer may provision, clear the provisioning or set the machine config.
  virtual bool ui_peer_privileged(const PeerCredentials& peer) = 0;
  // Whether the agent pipe reads a Hello from this peer at all (asked at accept, before any
  // byte is read; admit_agent then decides on the claimed session).
  virtual bool agent_peer_allowed(const PeerCredentials& peer) = 0;
  // The session to hand on with an agent whose Hello claims `claimed_session`; nullopt refuses
  // the agent. An admitted agent is remembered (for the audio pipe) as long as the returned
  // token lives.
  struct AgentAdmission {
    std::uint32_t session_id = 0;
    std::shared_ptr<void> token;
  };
  virtual std::optional<AgentAdmission> admit_agent(const PeerCredentials& peer, std::uint32_t claimed_session) = 0;
  // Whether the audio pipe takes packets from this peer.
  virtual bool audio_peer_allowed(const PeerCredentials& peer) = 0;
};

// The processes the service started itself, recorded by the supervisors that start them, each
// with the session it was started in and the moment it started: a process is known by both, so
// a process that later gets a recorded id gets nothing of its rights. Thread-safe.
class StartedProcesses {
 public:
  // When a process started (clock ticks since boot on Linux); none when it has gone.
  using StartTimeOf = std::function<std::optional<std::uint64_t>(std::int32_t pid)>;
  explicit StartedProcesses(StartTimeOf start_time_of = proc_start_time);

  // A desk app the desk-app supervisor started in `session`; forget it when it has exited.
  void add_desk_app(std::int32_t pid, std::uint32_t session);
  void remove_desk_app(std::int32_t pid);
  bool is_desk_app(std::int32_t pid) const;
  std::optional<std::uint32_t> desk_app_session(std::int32_t pid) const;

  // A capture agent the agent supervisor started in `session_id`, recorded before it runs;
  // forget it when it has exited. The first call also marks the supervisor as present: from
  // then on only agents it recorded are admitted.
  void add_agent(std::int32_t pid, std::uint32_t session_id);
  void remove_agent(std::int32_t pid);
  std::optional<std::uint32_t> agent_session(std::int32_t pid) const;
  bool supervisor_present() const;
  // Marks the supervisor present before it has started anything.
  void set_supervisor_present();

  // `starttime` of /proc/<pid>/stat.
  static std::optional<std::uint64_t> proc_start_time(std::int32_t pid);

 private:
  struct Record {
    std::uint32_t session = 0;
    std::optional<std::uint64_t> started;  // none: it had gone when it was recorded
    int count = 0;                         // recorded this many times, not yet forgotten
  };
  // Records `pid` in `records` once more, under the same lock marking the supervisor present
  // when asked.
  void add(std::map<std::int32_t, Record>& records, std::int32_t pid, std::uint32_t session, bool marks_supervisor);
  // Forgets one recording of `pid`; the last one removes it.
  void remove(std::map<std::int32_t, Record>& records, std::int32_t pid);
  // The session recorded for `pid` while that very process lives.
  std::optional<std::uint32_t> session_of(const std::map<std::int32_t, Record>& records, std::int32_t pid) const;

  StartTimeOf start_time_of_;
  mutable std::mutex mutex_;
  std::map<std::int32_t, Record> desk_apps_;
  std::map<std::int32_t, Record> agents_;
  bool supervisor_present_ = false;
};

// The program of the process (/proc/<pid>/exe); none when it has gone or may not be read.
std::optional<std::filesystem::path> proc_program_of(const PeerCredentials& peer);

// The service's policy over the processes it started, the console user and the sessions of
// processes and their users. The look-ups are injectable for tests.
//
// Before the supervisor records agents, an agent is admitted when it is root, or when its
// account is the user of the session the system puts it in and that session is the one it
// claims; a process with no session the system can tell is refused unless it is root, and
// so is one whose session has no user the system knows.
class HostPeerPolicy : public PipePeerPolicy {
 public:
  // The uid of the user of the console session, if one is logged on.
  using ConsoleUser = std::function<std::optional<std::uint32_t>()>;
  // The session a process runs in, if it can be told.
  using SessionOfPeer = std::function<std::optional<std::uint32_t>(const PeerCredentials&)>;
  // The uid of the user a session belongs to, if the system knows one.
  using SessionUser = std::function<std::optional<std::uint32_t>(std::uint32_t session)>;

  HostPeerPolicy(std::shared_ptr<StartedProcesses> started, ConsoleUser console_user, SessionOfPeer session_of,
                 SessionUser session_user);
  // The system look-ups: the active user of seat0, the session of the process and the user
  // of a session, each as logind tells them.
  explicit HostPeerPolicy(std::shared_ptr<StartedProcesses> started);

  // The program a running process was started from (on Linux /proc/<pid>/exe), if it can be read.
  using ProgramOfPeer = std::function<std::optional<std::filesystem::path>(const PeerCredentials&)>;
  // Also lets the console user's own desk app, a process of that user running the installed
  // program `desk`, make the privileged ui requests (a desk that the user's logon autostart
  // started after the service, which the supervisor did not record). Any other process of that
  // user stays refused. none: only root and recorded desks. Call before the policy is shared.
  void admit_installed_desk(std::optional<std::filesystem::path> desk, ProgramOfPeer program_of = proc_program_of);

  bool ui_peer_allowed(const PeerCredentials& peer) override;
  bool ui_peer_privileged(const PeerCredentials& peer) override;
  bool agent_peer_allowed(const PeerCredentials& peer) override;
  std::optional<AgentAdmission> admit_agent(const PeerCredentials& peer, std::uint32_t claimed_session) override;
  bool audio_peer_allowed(const PeerCredentials& peer) override;

 private:
  // Whether `peer` is root or the user of `session`.
  bool root_or_user_of(const PeerCredentials& peer, std::uint32_t session) const;

  std::shared_ptr<StartedProcesses> started_;
  std::optional<std::filesystem::path> installed_desk_;
  ProgramOfPeer program_of_;
  ConsoleUser console_user_;
  SessionOfPeer session_of_;
  SessionUser session_user_;
  struct Admitted {
    std::mutex mutex;
    std::map<std::int32_t, int> open;  // pid -> admitted agent connections still open
  };
  std::shared_ptr<Admitted> admitted_ = std::make_shared<Admitted>();
};

// logind's state folder.
inline constexpr const char* kLogindStateDir = "/run/systemd";

// The active user of seat0 as logind records it ("ACTIVE_UID=" in <state>/seats/seat0).
std::optional<std::uint32_t> logind_console_user(const std::filesystem::path& state = kLogindStateDir);
// The logind session of the process, as logind finds it (its scope); none when it runs in no
// session's scope (a process a service started, or one that has gone). Never "session 1" by
// default: an unknown session is unknown.
std::optional<std::uint32_t> logind_session_of_peer(const PeerCredentials& peer);
// The user of a session as logind records it ("UID=" in <state>/sessions/<name>, the name
// logind gives the session id: "2", "c2"); nothing when logind keeps no such session.
std::optional<std::uint32_t> logind_session_user(std::uint32_t session,
                                                 const std::filesystem::path& state = kLogindStateDir);

}  // namespace brimvale::host_service::win::pipe
