#pragma once
// Choosing a capture back-end. The capture loop asks `make_capture` (shared-section reader
// first) when `idd_enabled(host)` is true, else `make_capture_broker`; on a secure input desktop
// it builds `make_bitblt_capture` directly. Every back-end comes back not started. A program
// takes what the back-ends need of the OS from its platform::Host (`capture_context`).
//
// Back-ends on this platform: the shared-section reader (POSIX shared memory and a named
// semaphore filled by an indirect-display producer), the shared-memory X capture (MIT-SHM
// XShmGetImage, change detection through XDamage where the server has it) and the plain X
// capture (XGetImage of the primary screen: the monitor at the origin, else the root).
//
// Threads: the selectors run on the capture and encode thread; they keep no state.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brimvale/capture/capture.hpp"

namespace brimvale::platform {
class Clock;
class Host;
}

namespace brimvale::capture {

// Names of the shared section and its frame-ready semaphore (POSIX names, leading '/').
struct IddNames {
  std::string section = "/GlimmerframeIddFrames";
  std::string ready = "/GlimmerframeIddFrameReady";
};

// What the back-ends need from the host. Whatever it points to must outlive every back-end
// built from it.
struct CaptureContext {
  // The X display to capture; empty: none (the X back-ends fail to open it; the process's own
  // DISPLAY is never read).
  std::string display;
  // The viewer's show-host-cursor setting, read for every plain X frame; null counts as set.
  const std::atomic<bool>* show_host_cursor = nullptr;
  // The monotonic clock of the shared-section reader's stall limits; null: the system clock.
  const platform::Clock* clock = nullptr;
  IddNames idd;
  // Run by the shared-section reader's start before it starts reading (the host service places
  // the indirect display in the topology here); must not throw. Empty: nothing.
  std::function<void()> before_idd_start;
};

// The context of the program's own display: the display and the clock of `host` (no display:
// a name that cannot be opened, so capture fails rather than reach for another), the default
// shared-section names and no start hook. `host` must outlive every back-end built from it.
CaptureContext capture_context(const platform::Host& host);

// The full selector: the shared section when it exists, else the shared-memory X capture when
// its probe passes, else the plain X capture. Throws brimvale::Error "IDD section present but
// open failed; not falling back" (caused by the open error) when the section exists but
// cannot be used; never falls back then.
std::unique_ptr<Capture> make_capture(const CaptureContext& context, const std::optional<std::string>& monitor_id);

// The shared-section reader alone, not started: nullptr when the section does not exist.
// Throws brimvale::Error (the open's own error) when it exists but cannot be used.
std::unique_ptr<Capture> make_idd_capture(const CaptureContext& context);

// The selector without the shared section: with a monitor id the shared-memory X capture of
// that monitor without a probe; without one, the probe decides between the shared-memory and
// the plain X capture. Never throws (but for allocation failure).
std::unique_ptr<Capture> make_capture_broker(const CaptureContext& context,
                                             const std::optional<std::string>& monitor_id);

// The plain X capture of the primary screen, built without a probe.
std::unique_ptr<Capture> make_bitblt_capture(const CaptureContext& context);

// Whether GF_ENABLE_IDD of `host`'s environment switches the shared-section path on: read at
// the first call of the process, cached (later calls return the same answer) and logged once.
// Call from one thread (the capture and encode thread).
bool idd_enabled(const platform::Host& host);

// The answer for one value of GF_ENABLE_IDD (null: unset): true only for exactly "1",
// "true", "TRUE", "yes" or "YES". Pure.
bool idd_enabled_for(const char* value) noexcept;

}  // namespace brimvale::capture
