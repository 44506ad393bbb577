#pragma once
// RandR monitors of one X connection, shared by the enumeration and the shared-memory
// capture's output lookup.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brimvale::capture {

struct XMonitor {
  std::string name;
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<RROutput> outputs;
};

// Whether the server speaks RandR 1.5 (monitors).
bool has_randr_monitors(Display* display);
// The active monitors in the server's order; empty without RandR 1.5.
std::vector<XMonitor> list_x_monitors(Display* display);

}  // namespace brimvale::capture
