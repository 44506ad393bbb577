#include "win/session/headless_capture_source.hpp"

#include <sys/utsname.h>

#include "brimvale/capture/idd_topology.hpp"
#include "brimvale/platform/display_topology.hpp"
#include "brimvale/platform/host.hpp"

namespace brimvale::host_service::win::session {

capture::CaptureContext service_capture_context(const platform::Host& host) {
  capture::CaptureContext context;
  context.display = host.environment().raw("DISPLAY").value_or(std::string());
  context.before_idd_start = [&host, display = context.display] {
    // A fresh look at the displays each start: the layout may have changed since the last.
    const auto topology = platform::machine_display_topology(host.registry(), display);
    capture::place_idd_for_capture(*topology);
  };
  return context;
}

HeadlessCaptureSource service_headless_capture(const platform::Host& host) {
  const capture::CaptureContext context = service_capture_context(host);
  return HeadlessCaptureSource{[context] { return capture::make_capture(context, std::nullopt); },
                               detect_service_host_info};
}

proto::HostInfo detect_service_host_info() {
  proto::HostInfo info;
  utsname name{};
  if (::uname(&name) == 0) {
    info.os = name.sysname;
    info.version = name.release;
  }
  return info;
}

}  // namespace brimvale::host_service::win::session
