#pragma once
// What a failed call of the platform seam means for the caller's next step. A loop that
// waits for something (accept, connect, dial, capture) retries only a failure that can
// succeed later; anything else ends the loop or rebuilds what failed. Pure; any thread.

#include <string_view>

namespace brimvale::platform {

enum class Failure {
  Busy,     // the thing is there but cannot serve now (queue full, out of descriptors): call again shortly
  Absent,   // the thing does not exist (no pipe, nobody listening, no device); it may appear later
  Refused,  // access denied, or another owner holds the name
  Gone,     // the other end went away (reset, aborted); this connection cannot recover
  Other,    // anything else: a fault of the caller or of the system
};

// Whether calling the same thing again shortly can succeed.
constexpr bool temporary(Failure failure) noexcept { return failure == Failure::Busy; }

// "busy", "absent", "refused", "gone", "other".
std::string_view failure_name(Failure failure) noexcept;

// The class of an errno value as the socket and file calls of the seam report it.
Failure failure_of_errno(int error_number) noexcept;

}  // namespace brimvale::platform
