#pragma once
// The monitors that input is mapped onto, as the capture side sees them. The capture side
// (which enumerates the monitors) stores the layout; the input sink only reads it, when a
// monitor is selected and to place absolute positions. The cell is shared by counted
// reference; every call is thread-safe and holds its lock only to copy or replace the value.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/input/input_records.hpp"

namespace brimvale::input {

struct MonitorArea {
  // The monitor's id, the same text as the monitor list's id.
  std::string id;
  // Its whole area in virtual-desktop pixels.
  ScreenRect rect;
  bool is_primary = false;
  bool operator==(const MonitorArea&) const = default;
};

struct DisplayLayout {
  std::vector<MonitorArea> monitors;
  // The bounding area of every monitor (the virtual desktop).
  ScreenRect virtual_desktop;
  bool operator==(const DisplayLayout&) const = default;

  // The layout of these monitors, the virtual desktop being their bounding area.
  static DisplayLayout of_monitors(std::vector<MonitorArea> monitors);

  // The area of the monitor whose id equals `id` up to ASCII letter case (the first match).
  std::optional<ScreenRect> find(std::string_view id) const;
  // The primary monitor's area (the first one marked primary, else the first monitor).
  std::optional<ScreenRect> primary() const;
};

class DisplayLayoutCell {
 public:
  // Replaces the layout.
  void store(DisplayLayout layout);
  // A copy of the layout; empty (no monitors) until the first store.
  DisplayLayout load() const;

 private:
  mutable std::mutex mutex_;
  DisplayLayout layout_;
};

}  // namespace brimvale::input
