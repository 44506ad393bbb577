#include "brimvale/capture/monitors.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "x_connection.hpp"

// X last: its macros (None, Bool, Status, Always) clash with names in our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include "x_monitors.hpp"

namespace brimvale::capture {

bool has_randr_monitors(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

std::vector<XMonitor> list_x_monitors(Display* display) {
  std::vector<XMonitor> out;
  if (!has_randr_monitors(display)) return out;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (monitors == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    XMonitor entry;
    if (m.name != None) {
      char* name = XGetAtomName(display, m.name);
      if (name != nullptr) {
        entry.name = name;
        XFree(name);
      }
    }
    entry.x = m.x;
    entry.y = m.y;
    entry.width = m.width > 0 ? static_cast<std::uint32_t>(m.width) : 0;
    entry.height = m.height > 0 ? static_cast<std::uint32_t>(m.height) : 0;
    entry.outputs.assign(m.outputs, m.outputs + std::max(m.noutput, 0));
    out.push_back(std::move(entry));
  }
  XRRFreeMonitors(monitors);
  return out;
}

const XMonitor* monitor_at_origin(const std::vector<XMonitor>& monitors) {
  for (const auto& m : monitors) {
    if (m.x <= 0 && m.y <= 0 && m.x + static_cast<std::int64_t>(m.width) > 0 &&
        m.y + static_cast<std::int64_t>(m.height) > 0) {
      return &m;
    }
  }
  return nullptr;
}

std::vector<proto::DisplayMode> sort_display_modes(const std::vector<proto::DisplayMode>& modes) {
  std::vector<proto::DisplayMode> out;
  for (const auto& mode : modes) {
    if (mode.width == 0 || mode.height == 0) continue;
    if (std::find(out.begin(), out.end(), mode) != out.end()) continue;
    out.push_back(mode);
  }
  std::stable_sort(out.begin(), out.end(), [](const proto::DisplayMode& a, const proto::DisplayMode& b) {
    const std::uint64_t pa = std::uint64_t{a.width} * a.height;
    const std::uint64_t pb = std::uint64_t{b.width} * b.height;
    if (pa != pb) return pa > pb;
    return a.width > b.width;
  });
  return out;
}

std::string edid_monitor_name(const std::vector<unsigned char>& edid) {
  static constexpr unsigned char kEdidHeader[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  if (edid.size() < 128 || !std::equal(std::begin(kEdidHeader), std::end(kEdidHeader), edid.begin())) return {};
  // Four 18-byte descriptors from byte 54; a display descriptor starts with three zero bytes,
  // and tag 0xFC holds up to 13 characters of the monitor's name.
  for (std::size_t base = 54; base + 18 <= 126; base += 18) {
    if (edid[base] != 0 || edid[base + 1] != 0 || edid[base + 2] != 0 || edid[base + 3] != 0xfc) continue;
    std::string name;
    for (std::size_t i = base + 5; i < base + 18; ++i) {
      const unsigned char c = edid[i];
      if (c == '\n') break;
      // Printable ASCII only: the text goes to the viewer as it stands.
      name.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  return {};
}

namespace {

std::vector<unsigned char> output_edid(Display* display, RROutput output) {
  std::vector<unsigned char> edid;
  const Atom edid_atom = XInternAtom(display, RR_PROPERTY_RANDR_EDID, True);
  if (edid_atom == None) return edid;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  XErrorTrap trap;
  if (XRRGetOutputProperty(display, output, edid_atom, 0, 256, False, False, AnyPropertyType, &type, &format, &items,
                           &after, &data) == Success &&
      data != nullptr && format == 8) {
    edid.assign(data, data + items);
  }
  if (data != nullptr) XFree(data);
  return edid;
}

}  // namespace

namespace {

// A connection to a display with RandR monitors, for the enumeration.
std::unique_ptr<XConnection> open_for_enumeration(const std::string& display_name) {
  std::unique_ptr<XConnection> connection;
  try {
    connection = std::make_unique<XConnection>(display_name);
  } catch (const std::exception&) {
    rethrow_with_context("Monitor::enumerate");
  }
  if (!has_randr_monitors(connection->get())) {
    throw Error("Monitor::enumerate", std::make_exception_ptr(Error(fmt::format(
                                          "no RandR 1.5 on X display {}", display_label(display_name)))));
  }
  return connection;
}

}  // namespace

std::vector<MonitorPlacement> monitor_placements(const std::string& display_name) {
  const auto connection = open_for_enumeration(display_name);
  const std::vector<XMonitor> monitors = list_x_monitors(connection->get());
  const XMonitor* at_origin = monitor_at_origin(monitors);
  std::vector<MonitorPlacement> out;
  for (const auto& m : monitors) {
    out.push_back({m.name, m.x, m.y, m.width, m.height, !m.name.empty() && at_origin != nullptr && m.name == at_origin->name});
  }
  return out;
}

std::vector<proto::MonitorInfo> enumerate_monitors(const std::string& display_name) {
  const auto connection = open_for_enumeration(display_name);
  Display* display = connection->get();
  const std::vector<XMonitor> monitors = list_x_monitors(display);
  const XMonitor* at_origin = monitor_at_origin(monitors);
  const std::string primary = at_origin != nullptr ? at_origin->name : std::string();
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  std::vector<proto::MonitorInfo> out;
  for (const auto& m : monitors) {
    proto::MonitorInfo info;
    info.id = m.name;
    info.width = m.width;
    info.height = m.height;
    info.is_primary = !info.id.empty() && info.id == primary;
    info.is_selected = false;
    std::vector<proto::DisplayMode> modes;
    if (!info.id.empty()) {
      for (RROutput output : m.outputs) {
        if (info.name.empty()) info.name = edid_monitor_name(output_edid(display, output));
        if (resources == nullptr) continue;
        XErrorTrap trap;
        XRROutputInfo* output_info = XRRGetOutputInfo(display, resources, output);
        if (output_info == nullptr) continue;
        for (int i = 0; i < output_info->nmode; ++i) {
          for (int j = 0; j < resources->nmode; ++j) {
            if (resources->modes[j].id == output_info->modes[i]) {
              modes.push_back({resources->modes[j].width, resources->modes[j].height});
            }
          }
        }
        XRRFreeOutputInfo(output_info);
      }
      // A monitor made of no output (a part of the screen) offers only its own size.
      if (modes.empty()) modes.push_back({m.width, m.height});
    }
    info.available_modes = sort_display_modes(modes);
    out.push_back(std::move(info));
  }
  if (resources != nullptr) XRRFreeScreenResources(resources);
  return out;
}

}  // namespace brimvale::capture
