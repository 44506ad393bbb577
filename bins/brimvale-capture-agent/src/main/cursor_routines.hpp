#pragma once
// The cursor loop's host on an X display: the XFixes cursor probe, the pointer position and a
// real pause between passes. Used on the agent's cursor thread only.

#include <functional>
#include <memory>
#include <string>

#include "brimvale/host_session/cursor_loop.hpp"

namespace brimvale::platform {
class Clock;
}

namespace brimvale::capture_agent {

// `clock` must outlive the object. `pass_done` (may be empty) is called at the end of every
// pass, before its pause.
std::unique_ptr<host_session::CursorLoopPlatform> make_display_cursor_platform(std::string display,
                                                                               const platform::Clock& clock,
                                                                               std::function<void()> pass_done = {});

// Reads the pointer position and warps the pointer to the same place, so a picture taken next
// shows it. Keeps one connection for its life (opening and closing connections while other
// threads use X extensions races inside the extension libraries). Any thread.
class PointerNudger {
 public:
  explicit PointerNudger(std::string display);
  ~PointerNudger();
  // Failures are ignored; a lost connection is opened again at the next call.
  void nudge() noexcept;

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

}  // namespace brimvale::capture_agent
