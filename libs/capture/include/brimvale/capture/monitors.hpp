#pragma once
// The host's monitors for the viewer, read from XRandR (1.5 monitors) of an X display.
// Stateless; any thread (each call opens its own connection).

#include <cstdint>
#include <string>
#include <vector>

#include "brimvale/proto/host_control.hpp"
#include "brimvale/proto/viewer_state.hpp"

namespace brimvale::capture {

// One entry per RandR monitor, in the server's order: `id` is the monitor's name (what a
// monitor selection carries and the shared-memory capture matches), `name` the friendly name
// from its first output's EDID (empty when there is none), `width` x `height` its current
// size, `is_primary` true for the monitor that contains (0, 0), `is_selected` false,
// `available_modes` the distinct sizes of its outputs' modes (its current size when it has
// no output), largest first (see sort_display_modes).
// `display` empty: none, which fails. Throws brimvale::Error "Monitor::enumerate: <cause>" when the
// display cannot be opened or has no RandR 1.5; nothing else fails.
std::vector<proto::MonitorInfo> enumerate_monitors(const std::string& display);

// Where a monitor lies on the X screen (the virtual desktop), in pixels.
struct MonitorPlacement {
  std::string id;  // the same text as enumerate_monitors' id
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;  // as enumerate_monitors marks it
  bool operator==(const MonitorPlacement&) const = default;
};

// One entry per RandR monitor, in the server's order (the order of enumerate_monitors).
// Fails as enumerate_monitors does.
std::vector<MonitorPlacement> monitor_placements(const std::string& display);

// Drops zero sizes and repeats, then sorts by pixel count, largest first, and at equal pixel
// count by width, largest first. Pure.
std::vector<proto::DisplayMode> sort_display_modes(const std::vector<proto::DisplayMode>& modes);

// The friendly name in an EDID block (its monitor-name descriptor, trailing blanks and the
// line feed removed), empty when there is none or the block is not EDID. Pure.
std::string edid_monitor_name(const std::vector<unsigned char>& edid);

}  // namespace brimvale::capture
