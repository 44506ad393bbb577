// The dispatcher's desktop on an X display: XTest through libs/input's injector for the
// records, and a connection of its own for the pointer, the focus, the keyboard map and the
// RandR monitors.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/input/display_layout.hpp"
#include "brimvale/input_dispatcher/desktop.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/xlib/x_errors.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace brimvale::input_dispatcher {
namespace {

// The virtual key of an unshifted X key (the keys a console's keyboard map types with).
std::optional<std::uint16_t> vk_of_keysym(KeySym s) {
  if (s >= XK_a && s <= XK_z) return static_cast<std::uint16_t>(0x41 + (s - XK_a));
  if (s >= XK_A && s <= XK_Z) return static_cast<std::uint16_t>(0x41 + (s - XK_A));
  if (s >= XK_0 && s <= XK_9) return static_cast<std::uint16_t>(0x30 + (s - XK_0));
  switch (s) {
    case XK_space: return 0x20;
    case XK_semicolon: return 0xBA;
    case XK_equal: return 0xBB;
    case XK_comma: return 0xBC;
    case XK_minus: return 0xBD;
    case XK_period: return 0xBE;
    case XK_slash: return 0xBF;
    case XK_grave: return 0xC0;
    case XK_bracketleft: return 0xDB;
    case XK_backslash: return 0xDC;
    case XK_bracketright: return 0xDD;
    case XK_apostrophe: return 0xDE;
    default: return std::nullopt;
  }
}

KeySym keysym_of_code_point(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000 | cp);
}

// Whole clicks of the wheel: at least one, one per notch.
std::int32_t whole_notches(std::int32_t data) {
  if (data == 0) return 0;
  const std::int64_t notches = std::max<std::int64_t>(1, std::llabs(std::int64_t{data}) / input::kWheelDelta);
  const std::int64_t units = notches * input::kWheelDelta;
  return static_cast<std::int32_t>(data > 0 ? std::min<std::int64_t>(units, INT32_MAX) : -std::min<std::int64_t>(units, INT32_MAX));
}

}  // namespace

std::int32_t absolute_for_pixel(std::int32_t offset, std::int32_t extent) {
  if (extent <= 0) return 0;
  const std::int64_t p = std::clamp<std::int64_t>(offset, 0, extent - 1);
  // The least a with (a * extent + 32768) / 65536 == p: how libs/input's injector places
  // an absolute position on `extent` pixels.
  const std::int64_t numerator = p * 65536 - 32768;
  const std::int64_t a = numerator <= 0 ? 0 : (numerator + extent - 1) / extent;
  return static_cast<std::int32_t>(std::min<std::int64_t>(a, input::kAbsoluteMax));
}

namespace {

class XDesktop final : public InjectionDesktop {
 public:
  XDesktop(Display* display, std::shared_ptr<input::DisplayLayoutCell> layout,
           std::unique_ptr<input::InputInjector> injector)
      : display_(display), layout_(std::move(layout)), injector_(std::move(injector)) {
    int event_base = 0;
    int error_base = 0;
    XRRQueryExtension(display_, &event_base, &error_base);
    // Any change of the screen's layout is announced: the monitors are read again then.
    XRRSelectInput(display_, DefaultRootWindow(display_),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    layout_now_ = refresh_monitors();
  }
  ~XDesktop() override {
    injector_.reset();
    XCloseDisplay(display_);
  }

  SendResult send(std::span<const InputRecord> records) override {
    std::vector<InputRecord> copy(records.begin(), records.end());
    for (auto& r : copy) {
      if (r.type == input::RecordType::Mouse && (r.flags & (input::kMouseWheel | input::kMouseHWheel))) {
        r.mouse_data = whole_notches(r.mouse_data);
      }
    }
    return injector_->send(copy);
  }

  // One injection (one round trip to the server): the placement, the hover move and the
  // placement again as absolute records that land exactly on the pixel.
  HoverResult place_with_hover(std::int32_t x, std::int32_t y) override {
    const ScreenRect area = injector_->metrics().virtual_desktop;
    const std::uint32_t flags = input::kMouseMove | input::kMouseAbsolute | input::kMouseVirtualDesk;
    const InputRecord place =
        input::mouse_record(absolute_for_pixel(x - area.left, area.width()), absolute_for_pixel(y - area.top, area.height()),
                            0, flags);
    const InputRecord records[] = {place, input::mouse_record(0, 1, 0, input::kMouseMove), place};
    const SendResult sent = injector_->send(records);
    return HoverResult{sent.sent >= 1, sent.sent >= 2 ? std::size_t{1} : std::size_t{0}};
  }

  bool set_cursor_pos(std::int32_t x, std::int32_t y) override {
    xlib::XErrorTrap trap;
    const bool sent = XTestFakeMotionEvent(display_, -1, x, y, CurrentTime) != 0;
    return trap.sync_error(display_) == 0 && sent;
  }

  std::optional<std::string> foreground_class() override {
    xlib::XErrorTrap trap;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    const Window root = DefaultRootWindow(display_);
    // The focus window, then its ancestors up to the top-level: the first WM_CLASS names it.
    for (Window w = focus; w != 0 && w != PointerRoot && w != root;) {
      XClassHint hint{nullptr, nullptr};
      if (XGetClassHint(display_, w, &hint) != 0) {
        std::optional<std::string> out;
        if (hint.res_class != nullptr) out = std::string(hint.res_class);
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        if (out) return out;
      }
      Window root_return = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, w, &root_return, &parent, &children, &count) == 0) break;
      if (children != nullptr) XFree(children);
      w = parent;
    }
    (void)trap.sync_error(display_);
    return std::nullopt;
  }

  std::optional<VkScan> vk_key_scan(char32_t ch) override {
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(display_, &min_keycode, &max_keycode);
    int per = 0;
    const int count = max_keycode - min_keycode + 1;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<::KeyCode>(min_keycode), count, &per);
    if (syms == nullptr) return std::nullopt;
    const KeySym wanted = keysym_of_code_point(ch);
    std::optional<VkScan> out;
    for (int level = 0; level < std::min(per, 2) && !out; ++level) {
      for (int kc = 0; kc < count && !out; ++kc) {
        const KeySym* row = syms + static_cast<std::ptrdiff_t>(kc) * per;
        if (row[level] != wanted) continue;
        if (const auto vk = vk_of_keysym(row[0])) {
          out = static_cast<VkScan>(*vk | (level == 1 ? 0x0100 : 0));
        }
      }
    }
    XFree(syms);
    return out;
  }

  // The monitors as they are now: read again when the server has announced a change since
  // the last read (taking the announcements costs no round trip while there are none).
  void reread_monitors() override { layout_now_ = refresh_monitors(); }

  std::optional<ScreenRect> monitor_rect(const std::optional<std::string>& id) override {
    bool changed = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      changed = true;
    }
    if (changed) layout_now_ = refresh_monitors();
    if (!id) return layout_now_.primary();
    return layout_now_.find(*id);
  }

 private:
  // The RandR monitors now (the whole screen when there are none), also stored for the
  // injector's absolute positions.
  input::DisplayLayout refresh_monitors() {
    std::vector<input::MonitorArea> areas;
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &n);
    bool primary_seen = false;
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      char* name = XGetAtomName(display_, m.name);
      input::MonitorArea area;
      area.id = name != nullptr ? name : "";
      if (name != nullptr) XFree(name);
      area.rect = ScreenRect{m.x, m.y, m.x + m.width, m.y + m.height};
      // The primary monitor is the one that holds the origin.
      area.is_primary = !primary_seen && m.x <= 0 && m.y <= 0 && m.x + m.width > 0 && m.y + m.height > 0;
      primary_seen = primary_seen || area.is_primary;
      areas.push_back(std::move(area));
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (areas.empty()) {
      const int screen = DefaultScreen(display_);
      areas.push_back(input::MonitorArea{"", ScreenRect{0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)}, true});
    }
    auto layout = input::DisplayLayout::of_monitors(std::move(areas));
    layout_->store(layout);
    return layout;
  }

  Display* display_;
  input::DisplayLayout layout_now_;
  std::shared_ptr<input::DisplayLayoutCell> layout_;
  std::unique_ptr<input::InputInjector> injector_;
};

}  // namespace

std::unique_ptr<InjectionDesktop> open_x_desktop(const std::string& display_name) {
  auto layout = std::make_shared<input::DisplayLayoutCell>();
  auto injector = input::open_xtest_injector(display_name, layout);
  // A lost connection on this one ends the process (Xlib's default): the service starts a
  // new dispatcher when the next command finds the pipe gone.
  Display* display = xlib::open_display(display_name);
  if (display == nullptr) throw Error("cannot open X display " + log::quote_debug(display_name));
  return std::make_unique<XDesktop>(display, std::move(layout), std::move(injector));
}

}  // namespace brimvale::input_dispatcher
