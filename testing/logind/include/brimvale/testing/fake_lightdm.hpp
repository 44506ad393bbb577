#pragma once
// LightDM's part on the system bus, as Debian's Xfce reaches it: org.freedesktop.DisplayManager
// with one seat (Seat0) and the user's session on it (Session0), the objects XDG_SEAT_PATH and
// XDG_SESSION_PATH name in the session's environment. light-locker covers the screen on
// logind's Lock and then asks the seat for its greeter (SwitchToGreeter); the desktops' lock
// commands may ask the seat or the session to Lock. Each does what LightDM does: the greeter's
// session (class "greeter", under the display manager's own account) registers with logind
// and comes in front on seat0, the user's session stays behind it, no longer active.
//
// log_back_in() is the user signing in again at that greeter, as LightDM then goes on: logind
// unlocks the user's session (UnlockSession, whose Unlock signal takes light-locker's cover
// away) and brings it back in front (ActivateSession), and the greeter's session ends.
//
// The greeter's own X server and program are not run: the greeter's session has the display
// the test names, none by default. Thread-safe; the service answers from a thread of its own
// until the object goes, which must be before the FakeLogind and the bus it was given.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "brimvale/testing/fake_logind.hpp"

namespace brimvale::testing {

struct FakeLightDMSeat {
  std::string user_session;  // the user's logind session ("c2")
  std::string user_name;
  std::string greeter_session = "c3";  // the logind session its greeter gets
  std::uint32_t greeter_uid = 65534;
  std::string greeter_user_name = "lightdm";
  std::string greeter_display;  // empty: the greeter's session has no display
};

class FakeLightDM {
 public:
  static constexpr const char* kSeatPath = "/org/freedesktop/DisplayManager/Seat0";
  static constexpr const char* kSessionPath = "/org/freedesktop/DisplayManager/Session0";

  // Owns org.freedesktop.DisplayManager on `bus`. Throws std::runtime_error when the bus
  // refuses it.
  FakeLightDM(const PrivateSystemBus& bus, FakeLogind& logind, FakeLightDMSeat seat);
  ~FakeLightDM();
  FakeLightDM(const FakeLightDM&) = delete;
  FakeLightDM& operator=(const FakeLightDM&) = delete;

  // How many times the greeter was asked for (the seat's SwitchToGreeter or Lock, the
  // session's Lock).
  int greeter_requests() const;
  // Whether its greeter is in front now.
  bool greeter_shown() const;
  // Waits until the greeter is in front; false when `limit` passed first. light-locker asks for
  // it 10 s after it covered the screen.
  bool wait_for_greeter(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The user signs in at the greeter (see above); nothing when no greeter is shown. Throws
  // std::runtime_error when logind refuses.
  void log_back_in();

  struct State;

 private:
  const PrivateSystemBus& bus_;
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::testing
