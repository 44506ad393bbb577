#pragma once
// logind as a test controls it: a private system bus (a dbus-daemon of its own) with a small
// org.freedesktop.login1 service on it that serves the sessions and seat0 the test sets, the
// way loginctl and the desktops' programs read them (ListSessions, GetSession, GetSessionByPID,
// GetSeat, the session and seat properties, with PropertiesChanged when they change), and
// records every lock and unlock request (LockSession, LockSessions, a session's Lock, and the
// Unlock counterparts). A lock request makes the session emit its Lock signal on the bus, as
// logind does (Unlock likewise); a ScreenLocker on the bus obeys it the way a desktop's screen
// locker does, by setting the session's LockedHint. Inhibit hands out a descriptor whose
// closing ends the inhibitor, as logind's does.
//
// A process's session is found as logind finds it: from its systemd cgroup path
// (/proc/<pid>/cgroup), whose unit after the leading "*.slice" folders is "session-<name>.scope".
// On request the service also keeps logind's state files (sessions/<name>, seats/seat0,
// users/<uid>) in a folder that a private /run/systemd shows, so that programs reading them
// (sd-login) see what the bus says.
//
// Programs reach the bus through DBUS_SYSTEM_BUS_ADDRESS=address() in their own environment;
// nothing here changes the test process's environment. The service answers from a thread of
// its own, so a test may block on a program that asks it. Every method here is thread-safe.
// Everything started is stopped and reaped when its object goes, and dies with the test.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::testing {

// Bounds a wait for the bus; only a broken machine reaches it.
inline constexpr std::chrono::seconds kLogindWaitLimit{10};

// A dbus-daemon of the system-bus kind on a socket in a temporary folder, which every local
// account may connect to.
class PrivateSystemBus {
 public:
  // `mount_namespace`: a descriptor of a mount namespace for the daemon to run in (it then
  // knows the accounts that namespace's /etc/passwd adds, which it needs to let them connect);
  // -1 for the test's own.
  explicit PrivateSystemBus(int mount_namespace = -1);
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  // "unix:path=..." as DBUS_SYSTEM_BUS_ADDRESS holds it.
  const std::string& address() const { return address_; }
  // A PATH whose first folder holds a `loginctl` that runs the system's loginctl as on a
  // machine booted with systemd (which loginctl insists on): in a mount namespace of its own
  // whose /run is a fresh tmpfs holding /run/systemd/system. Root's tests only.
  std::string path() const;
  // DBUS_SYSTEM_BUS_ADDRESS and PATH as above, for a program's environment.
  std::vector<std::pair<std::string, std::string>> environment() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

struct FakeLogindSession {
  std::string name;  // the session id as logind names it: "2", "c1"
  std::uint32_t uid = 0;
  std::string user_name = "root";
  std::string session_class = "user";  // "greeter" for a display manager's greeter
  std::string type = "x11";
  std::string display;  // ":0"; empty for none
  std::string state = "active";
  bool active = true;
  bool locked_hint = false;
  std::uint32_t leader = 0;
  std::string desktop;  // as XDG_SESSION_DESKTOP names it: "xfce"; empty for none
};

// An inhibitor lock taken through Inhibit and not yet let go.
struct FakeLogindInhibitor {
  std::string what;  // "sleep", "shutdown:sleep", "handle-lid-switch" ...
  std::string who;
  std::string why;
  std::string mode;  // "block" or "delay"
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
};

class FakeLogind {
 public:
  // Owns org.freedesktop.login1 on `bus` and answers on a thread of its own. Throws
  // std::runtime_error when the bus refuses it.
  explicit FakeLogind(const PrivateSystemBus& bus);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Adds the session, or replaces the one of the same name.
  void put_session(FakeLogindSession session);
  void remove_session(const std::string& name);
  // seat0's active session; empty: none. As with logind, that session becomes Active (State
  // "active") and every other one not (State "online").
  void set_active_session(const std::string& name);
  void set_locked_hint(const std::string& name, bool locked);
  bool locked_hint(const std::string& name) const;

  // The sessions named by the lock requests that came, in order ("*" for LockSessions).
  std::vector<std::string> lock_requests() const;
  // The same for unlock requests (UnlockSession, UnlockSessions, a session's Unlock).
  std::vector<std::string> unlock_requests() const;
  // The inhibitors whose holders still hold their descriptor.
  std::vector<FakeLogindInhibitor> inhibitors() const;

  // Keeps logind's state files in `run_systemd` (what a private /run/systemd shows) from now on:
  // sessions/<name>, seats/seat0 and users/<uid>, written (each replaced whole) after every
  // change. The folder must exist; its subfolders are made.
  void keep_state_files(const std::filesystem::path& run_systemd);
  // Waits until at least `count` lock requests came; false when kLogindWaitLimit passed.
  bool wait_for_lock_requests(std::size_t count) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A screen locker of one session: a client of the bus that, on the session's Lock signal,
// sets the session's LockedHint through logind (SetLockedHint), as the lockers of the common
// desktops do. Listens from construction (it has subscribed once the constructor returns)
// until the object goes.
class ScreenLocker {
 public:
  ScreenLocker(const PrivateSystemBus& bus, const std::string& session_name);
  ~ScreenLocker();
  ScreenLocker(const ScreenLocker&) = delete;
  ScreenLocker& operator=(const ScreenLocker&) = delete;

  // How many Lock signals it has obeyed.
  int locks_seen() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::testing
