#pragma once
// logind as a test controls it: a private system bus (a dbus-daemon of its own) with a small
// org.freedesktop.login1 service on it that serves the sessions and seat0 the test sets, the
// way loginctl reads them (ListSessions, GetSession, GetSeat, the session and seat
// properties), and records every lock request (LockSession, LockSessions, a session's Lock).
// A lock request makes the session emit its Lock signal on the bus, as logind does; a
// ScreenLocker on the bus obeys it the way a desktop's screen locker does, by setting the
// session's LockedHint.
//
// Programs reach the bus through DBUS_SYSTEM_BUS_ADDRESS=address() in their own environment;
// nothing here changes the test process's environment. The service answers from a thread of
// its own, so a test may block on a program that asks it. Every method here is thread-safe.
// Everything started is stopped and reaped when its object goes, and dies with the test.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
  PrivateSystemBus();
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
  // seat0's active session; empty: none.
  void set_active_session(const std::string& name);
  void set_locked_hint(const std::string& name, bool locked);
  bool locked_hint(const std::string& name) const;

  // The sessions named by the lock requests that came, in order ("*" for LockSessions).
  std::vector<std::string> lock_requests() const;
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
