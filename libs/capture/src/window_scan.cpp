#include "brimvale/capture/window_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

#include "brimvale/base/utf8.hpp"
#include "x_connection.hpp"

// X last: its macros (None, Bool, Status, Always) clash with names in our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brimvale::capture {

namespace {

// GetClassNameW and GetWindowTextW fill 256-unit buffers: 255 units and the terminator.
constexpr std::size_t kWindowTextUnits = 255;

struct ScanAtoms {
  Atom wm_state;
  Atom net_wm_name;
  Atom utf8_string;
};

ScanAtoms intern_scan_atoms(Display* display) {
  return {XInternAtom(display, "WM_STATE", False), XInternAtom(display, "_NET_WM_NAME", False),
          XInternAtom(display, "UTF8_STRING", False)};
}

// Text from a property: UTF-8 as it stands when it is valid, else read as Latin-1 (what
// ICCCM's STRING type means).
std::string text_of_bytes(const unsigned char* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

bool has_property(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format,
                                        &items, &after, &data);
  if (data != nullptr) XFree(data);
  return status == Success && type != None;
}

std::vector<Window> children_of(Display* display, Window window) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return out;
  if (children != nullptr) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

// The window itself when it carries WM_STATE, else the first such descendant (breadth
// first), else the window itself.
Window client_of(Display* display, Window top, Atom wm_state) {
  if (has_property(display, top, wm_state)) return top;
  std::deque<Window> queue;
  for (Window c : children_of(display, top)) queue.push_back(c);
  while (!queue.empty()) {
    const Window w = queue.front();
    queue.pop_front();
    if (has_property(display, w, wm_state)) return w;
    for (Window c : children_of(display, w)) queue.push_back(c);
  }
  return top;
}

std::string class_of(Display* display, Window window) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return {};
  std::string out;
  if (hint.res_class != nullptr) {
    out = text_of_bytes(reinterpret_cast<const unsigned char*>(hint.res_class), std::strlen(hint.res_class));
  }
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return out;
}

std::optional<std::string> utf8_property(Display* display, Window window, Atom property, Atom utf8_string) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  // 1024 32-bit units: far more than the 255 units the title is cut to.
  if (XGetWindowProperty(display, window, property, 0, 1024, False, utf8_string, &type, &format, &items, &after,
                         &data) == Success &&
      type == utf8_string && format == 8 && data != nullptr) {
    out = to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), items));
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string wm_name_of(Display* display, Window window, Atom utf8_string) {
  XTextProperty property{};
  if (XGetWMName(display, window, &property) == 0 || property.value == nullptr) return {};
  std::string out;
  if (property.encoding == XA_STRING || property.encoding == utf8_string || property.format != 8) {
    out = property.format == 8 ? text_of_bytes(property.value, property.nitems) : std::string();
  } else {
    // COMPOUND_TEXT and the like: let Xlib convert.
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list != nullptr) {
      if (count > 0 && list[0] != nullptr) out = to_valid_utf8(list[0]);
      XFreeStringList(list);
    } else {
      out = text_of_bytes(property.value, property.nitems);
    }
  }
  XFree(property.value);
  return out;
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

WindowScanner::WindowScanner(const std::string& display) : connection_(std::make_unique<XConnection>(display)) {}

WindowScanner::~WindowScanner() = default;

std::vector<WindowFacts> WindowScanner::top_level_windows() {
  connection_->check_alive();
  Display* display = connection_->get();
  const ScanAtoms atoms = intern_scan_atoms(display);
  std::vector<WindowFacts> out;
  XErrorTrap root_trap;
  std::vector<Window> tops = children_of(display, DefaultRootWindow(display));
  connection_->check_alive();
  // XQueryTree lists the children bottom-most first.
  std::reverse(tops.begin(), tops.end());
  for (Window top : tops) {
    // Each window on its own: one that is destroyed while it is read is left out.
    XErrorTrap trap;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, top, &attributes) == 0) continue;
    WindowFacts facts;
    facts.visible = attributes.map_state == IsViewable;
    const std::int64_t left = attributes.x;
    const std::int64_t top_edge = attributes.y;
    const std::int64_t border = std::int64_t{attributes.border_width} * 2;
    facts.frame = {clamp32(left), clamp32(top_edge), clamp32(left + attributes.width + border),
                   clamp32(top_edge + attributes.height + border)};
    if (facts.visible) {
      const Window client = client_of(display, top, atoms.wm_state);
      facts.class_name = cut_to_utf16_units(class_of(display, client), kWindowTextUnits);
      std::optional<std::string> title = utf8_property(display, client, atoms.net_wm_name, atoms.utf8_string);
      if (!title) title = wm_name_of(display, client, atoms.utf8_string);
      facts.title = cut_to_utf16_units(*title, kWindowTextUnits);
    }
    if (trap.sync_error(display) != 0) continue;
    out.push_back(std::move(facts));
  }
  connection_->check_alive();
  return out;
}

std::vector<BlackoutRect> WindowScanner::scan(const BlackoutLists& lists) {
  return matching_rects(top_level_windows(), lists);
}

std::vector<BlackoutRect> scan_blackout_windows(WindowScanner& scanner, const BlackoutConfig& config) {
  // The lists are copied first: a list update never waits for the windows.
  const BlackoutLists lists = config.lists();
  return scanner.scan(lists);
}

}  // namespace brimvale::capture
