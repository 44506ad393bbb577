#pragma once
// The machine's capture for the service's own capture runs (headless sessions, the smoke run):
// the back-end selector with the shared section first, whose reader places the indirect display
// in the topology when it starts, and the machine's description.

#include "brimvale/capture/select.hpp"
#include "win/session/headless_capture_loop.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::host_service::win::session {

// The capture context of `host`: its DISPLAY, the default shared-section names, and a start
// hook that runs capture::place_idd_for_capture on the machine's display topology (XRandR
// with the output the registry names as the indirect display). `host` must outlive it.
capture::CaptureContext service_capture_context(const platform::Host& host);

// What the headless capture loop uses on `host`. `host` must outlive it.
HeadlessCaptureSource service_headless_capture(const platform::Host& host);

// The operating system's name and release (uname); never fails.
proto::HostInfo detect_service_host_info();

}  // namespace brimvale::host_service::win::session
