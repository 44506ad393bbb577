#pragma once
// The cursor loop's host on an X display: the XFixes cursor probe, the pointer position and a
// real pause between passes. Used on the agent's cursor thread only.

#include <memory>
#include <string>

#include "brimvale/host_session/cursor_loop.hpp"

namespace brimvale::platform {
class Clock;
}

namespace brimvale::capture_agent {

// `clock` must outlive the object.
std::unique_ptr<host_session::CursorLoopPlatform> make_display_cursor_platform(std::string display,
                                                                               const platform::Clock& clock);

// Reads the pointer position and warps the pointer to the same place, so a picture taken next
// shows it; failures are ignored.
void nudge_pointer(const std::string& display) noexcept;

}  // namespace brimvale::capture_agent
