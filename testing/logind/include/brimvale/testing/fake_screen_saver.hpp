#pragma once
// A user's session bus as a test runs it, and a desktop's screen saver on it.
//
// PrivateSessionBus: a dbus-daemon of the session kind on a socket in a temporary folder, which
// every local account may connect to; programs reach it through DBUS_SESSION_BUS_ADDRESS =
// address(). FakeScreenSaver: org.freedesktop.ScreenSaver at /org/freedesktop/ScreenSaver, as
// light-locker, GNOME's and KDE's lockers serve it; GetActive answers what the test set (false
// at first). Both are thread-safe and stop, reaped, when their object goes (the screen saver
// before its bus).

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // "unix:path=..." as DBUS_SESSION_BUS_ADDRESS holds it.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

class FakeScreenSaver {
 public:
  // Owns org.freedesktop.ScreenSaver on the bus at `address`; throws std::runtime_error when
  // the bus refuses it.
  explicit FakeScreenSaver(const std::string& address);
  ~FakeScreenSaver();
  FakeScreenSaver(const FakeScreenSaver&) = delete;
  FakeScreenSaver& operator=(const FakeScreenSaver&) = delete;

  void set_active(bool active);
  // The accounts that asked GetActive, one entry a question, in order.
  std::vector<uid_t> askers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::testing
