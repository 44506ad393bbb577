// The injection call on this platform: the records of one event become XTest requests on an
// X display, placed with the same screen metrics the platform's absolute positions use.

#include "brimvale/base/error.hpp"
#include "brimvale/input/injector.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/xlib/x_errors.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

// Xlib last: its macros (Always, None, Bool) clash with names in our headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace brimvale::input {

namespace {

constexpr std::string_view kXTestLogTarget = "brimvale_input::xtest";

// X button numbers.
constexpr unsigned kXButtonLeft = 1;
constexpr unsigned kXButtonMiddle = 2;
constexpr unsigned kXButtonRight = 3;
constexpr unsigned kXWheelUp = 4;
constexpr unsigned kXWheelDown = 5;
constexpr unsigned kXWheelLeft = 6;
constexpr unsigned kXWheelRight = 7;
constexpr unsigned kXButtonBack = 8;
constexpr unsigned kXButtonForward = 9;

// The most wheel clicks one record makes.
constexpr std::int64_t kMaxWheelClicks = 100;

// The platform's code reported for a record that could not be injected.
constexpr std::uint32_t kXTestNoKeycode = 1;
constexpr std::uint32_t kXTestUnknownKey = 2;
constexpr std::uint32_t kXTestRequestFailed = 3;
constexpr std::uint32_t kXTestDisplayLost = 4;

// A lost connection goes first to the process's handler (brimvale/xlib/x_errors.hpp), which
// returns, then to the display's exit handler: the injector's marks its display lost (`data`
// is its flag) and Xlib turns later calls on that display into no-ops.
void mark_display_lost(Display*, void* data) {
  static_cast<std::atomic<bool>*>(data)->store(true);
  BV_LOG_WARN(kXTestLogTarget, "X display connection lost; input is no longer injected");
}

// The X key of a virtual-key code of the key table.
KeySym keysym_of_vk(std::uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x70 && vk <= 0x7B) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    // The generic modifiers (the input dispatcher's console typing presses these).
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2C: return XK_Print;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    case 0xBA: return XK_semicolon;
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
    default: return NoSymbol;
  }
}

// The X key that types code point `cp`.
KeySym keysym_of_char(char32_t cp) {
  switch (cp) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000 | cp);
}

bool is_high_surrogate(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// An absolute position (0 to kAbsoluteMax) on `extent` pixels from `origin`, to the nearest
// pixel inside the area.
int place(std::int32_t absolute, std::int32_t origin, std::int32_t extent) {
  if (extent <= 0) return origin;
  const std::int64_t a = std::clamp<std::int64_t>(absolute, 0, kAbsoluteMax);
  const std::int64_t p = (a * extent + 32768) / 65536;
  return static_cast<int>(origin + std::min<std::int64_t>(p, extent - 1));
}

class XTestInjector final : public InputInjector {
 public:
  XTestInjector(Display* display, std::shared_ptr<const DisplayLayoutCell> layout)
      : InputInjector(std::move(layout)), display_(display) {
    XSetIOErrorExitHandler(display_, mark_display_lost, &lost_);
    XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    load_keymap();
  }

  ~XTestInjector() override {
    if (lost_.load()) {
      XCloseDisplay(display_);
      return;
    }
    // Give back the keycodes borrowed for typed characters.
    for (const auto& [keycode, keysym] : borrowed_) {
      if (keysym_at(keycode, 0) != keysym) continue;
      std::vector<KeySym> none(static_cast<std::size_t>(per_keycode_), NoSymbol);
      XChangeKeyboardMapping(display_, keycode, per_keycode_, none.data(), 1);
    }
    XSync(display_, False);
    XCloseDisplay(display_);
  }

  SendResult send(std::span<const InputRecord> records) override {
    if (lost_.load()) return SendResult{0, kXTestDisplayLost};
    take_mapping_changes();
    if (lost_.load()) return SendResult{0, kXTestDisplayLost};
    // The server's refusals of this batch's requests come back to this thread.
    xlib::XErrorTrap trap;
    const ScreenMetrics screen = metrics();
    SendResult result;
    for (const InputRecord& record : records) {
      const std::uint32_t failure =
          record.type == RecordType::Mouse ? send_mouse(record, screen) : send_keyboard(record);
      if (failure != 0) {
        result.last_error = failure;
        break;
      }
      ++result.sent;
    }
    const int x_error = trap.sync_error(display_);
    if (lost_.load()) return SendResult{0, kXTestDisplayLost};
    if (x_error != 0 && result.sent == records.size()) {
      // The server refused a request of this batch; which one is not known, so none counts.
      result.sent = 0;
      result.last_error = static_cast<std::uint32_t>(x_error);
    }
    return result;
  }

  // One X display has one input desktop.
  bool attach_input_desktop() override { return true; }

 protected:
  ScreenRect own_screen() const override {
    const int screen = DefaultScreen(display_);
    return ScreenRect{0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
  }

 private:
  std::uint32_t send_mouse(const InputRecord& r, const ScreenMetrics& screen) {
    bool ok = true;
    if (r.flags & kMouseMove) {
      if (r.flags & kMouseAbsolute) {
        const ScreenRect& area = (r.flags & kMouseVirtualDesk) ? screen.virtual_desktop : screen.primary;
        ok = ok && XTestFakeMotionEvent(display_, -1, place(r.dx, area.left, area.width()),
                                        place(r.dy, area.top, area.height()), CurrentTime);
      } else {
        ok = ok && XTestFakeRelativeMotionEvent(display_, r.dx, r.dy, CurrentTime);
      }
    }
    const unsigned side = r.mouse_data == kXButton2 ? kXButtonForward : kXButtonBack;
    const std::pair<std::uint32_t, std::pair<unsigned, bool>> buttons[] = {
        {kMouseLeftDown, {kXButtonLeft, true}},     {kMouseLeftUp, {kXButtonLeft, false}},
        {kMouseRightDown, {kXButtonRight, true}},   {kMouseRightUp, {kXButtonRight, false}},
        {kMouseMiddleDown, {kXButtonMiddle, true}}, {kMouseMiddleUp, {kXButtonMiddle, false}},
        {kMouseXDown, {side, true}},                {kMouseXUp, {side, false}},
    };
    for (const auto& [flag, button] : buttons) {
      if (r.flags & flag) ok = ok && XTestFakeButtonEvent(display_, button.first, button.second, CurrentTime);
    }
    if (r.flags & kMouseWheel) ok = ok && wheel(vertical_rest_, r.mouse_data, kXWheelUp, kXWheelDown);
    if (r.flags & kMouseHWheel) ok = ok && wheel(horizontal_rest_, r.mouse_data, kXWheelRight, kXWheelLeft);
    return ok ? 0 : kXTestRequestFailed;
  }

  // One click of `positive` or `negative` per whole notch; the rest waits for more. A
  // viewer's delta can be as large as a float allows: beyond kMaxWheelClicks the rest is
  // dropped rather than keeping the input thread clicking for minutes.
  bool wheel(std::int64_t& rest, std::int32_t delta, unsigned positive, unsigned negative) {
    rest += delta;
    std::int64_t notches = rest / kWheelDelta;
    rest -= notches * kWheelDelta;
    if (notches > kMaxWheelClicks || notches < -kMaxWheelClicks) {
      notches = notches > 0 ? kMaxWheelClicks : -kMaxWheelClicks;
      rest = 0;
    }
    const unsigned button = notches > 0 ? positive : negative;
    bool ok = true;
    for (std::int64_t i = 0; i < (notches > 0 ? notches : -notches); ++i) {
      ok = ok && XTestFakeButtonEvent(display_, button, True, CurrentTime);
      ok = ok && XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
    return ok;
  }

  std::uint32_t send_keyboard(const InputRecord& r) {
    const bool down = (r.flags & kKeyUp) == 0;
    if (r.flags & kKeyUnicode) return send_unit(r.scan, down);
    const KeySym keysym = keysym_of_vk(r.vk);
    if (keysym == NoSymbol) return kXTestUnknownKey;
    const ::KeyCode keycode = keycode_for(keysym);
    if (keycode == 0) return kXTestNoKeycode;
    return XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime) ? 0 : kXTestRequestFailed;
  }

  // UTF-16 units: a surrogate pair types one character, pressed with the low half.
  std::uint32_t send_unit(std::uint16_t unit, bool down) {
    char32_t cp = unit;
    if (is_high_surrogate(unit)) {
      if (down) pending_high_ = unit;
      return 0;
    }
    if (is_low_surrogate(unit)) {
      if (pending_high_ == 0) return 0;  // half a character types nothing
      cp = 0x10000 + ((static_cast<char32_t>(pending_high_) - 0xD800) << 10) + (unit - 0xDC00);
      if (!down) pending_high_ = 0;
    }
    if (down) {
      const ::KeyCode keycode = keycode_for(keysym_of_char(cp), /*exact=*/true);
      if (keycode == 0) return kXTestNoKeycode;
      typed_[cp] = keycode;
      return XTestFakeKeyEvent(display_, keycode, True, CurrentTime) ? 0 : kXTestRequestFailed;
    }
    const auto held = typed_.find(cp);
    if (held == typed_.end()) return 0;  // never pressed: nothing to release
    const ::KeyCode keycode = held->second;
    typed_.erase(held);
    return XTestFakeKeyEvent(display_, keycode, False, CurrentTime) ? 0 : kXTestRequestFailed;
  }

  // A keycode whose unshifted symbol is `keysym`; otherwise one borrowed from the keycodes
  // without symbols, mapped to it on every level (so typed text does not depend on Shift).
  // `exact` also borrows for a symbol the map has only on a shifted level. 0 when none is free.
  ::KeyCode keycode_for(KeySym keysym, bool exact = false) {
    for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
      if (keysym_at(kc, 0) == keysym) return static_cast<::KeyCode>(kc);
    }
    if (!exact) {
      for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
        for (int level = 1; level < per_keycode_; ++level) {
          if (keysym_at(kc, level) == keysym) return static_cast<::KeyCode>(kc);
        }
      }
    }
    if (spares_.empty()) return 0;
    const ::KeyCode keycode = spares_[next_spare_++ % spares_.size()];
    std::vector<KeySym> syms(static_cast<std::size_t>(per_keycode_), keysym);
    XChangeKeyboardMapping(display_, keycode, per_keycode_, syms.data(), 1);
    std::copy(syms.begin(), syms.end(), keymap_.begin() + offset(keycode));
    borrowed_[keycode] = keysym;
    return keycode;
  }

  std::ptrdiff_t offset(int keycode) const { return static_cast<std::ptrdiff_t>(keycode - min_keycode_) * per_keycode_; }

  KeySym keysym_at(int keycode, int level) const {
    if (keycode < min_keycode_ || keycode > max_keycode_ || level >= per_keycode_) return NoSymbol;
    const auto index = static_cast<std::size_t>(offset(keycode) + level);
    return index < keymap_.size() ? keymap_[index] : NoSymbol;
  }

  // Another client (or this one) changed the keyboard map: read it again.
  void take_mapping_changes() {
    bool changed = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) changed = true;
    }
    if (changed) load_keymap();
  }

  void load_keymap() {
    const int count = max_keycode_ - min_keycode_ + 1;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<::KeyCode>(min_keycode_), count, &per);
    if (syms == nullptr || per <= 0) return;  // the display went away: keep what we had
    keymap_.assign(syms, syms + static_cast<std::ptrdiff_t>(count) * per);
    XFree(syms);
    per_keycode_ = per;
    // Borrowed keycodes stay ours while they hold what we put there.
    std::erase_if(borrowed_, [this](const auto& entry) { return keysym_at(entry.first, 0) != entry.second; });
    spares_.clear();
    for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
      const auto first = keymap_.begin() + offset(kc);
      const bool empty = std::all_of(first, first + per_keycode_, [](KeySym s) { return s == NoSymbol; });
      if (empty || borrowed_.contains(static_cast<::KeyCode>(kc))) spares_.push_back(static_cast<::KeyCode>(kc));
    }
  }

  Display* display_;
  std::atomic<bool> lost_{false};
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  int per_keycode_ = 1;
  std::vector<KeySym> keymap_;
  std::vector<::KeyCode> spares_;
  std::size_t next_spare_ = 0;
  std::map<::KeyCode, KeySym> borrowed_;
  std::map<char32_t, ::KeyCode> typed_;
  std::uint16_t pending_high_ = 0;
  std::int64_t vertical_rest_ = 0;
  std::int64_t horizontal_rest_ = 0;
};

}  // namespace

std::unique_ptr<InputInjector> open_xtest_injector(const std::string& display_name,
                                                   std::shared_ptr<const DisplayLayoutCell> layout) {
  Display* display = xlib::open_display(display_name);
  if (display == nullptr) throw Error("cannot open X display " + log::quote_debug(display_name));
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    throw Error("X display " + log::quote_debug(display_name) + " has no XTest extension");
  }
  BV_LOG_DEBUG(kXTestLogTarget, "XTest injector opened", log::field("display", display_name));
  return std::make_unique<XTestInjector>(display, std::move(layout));
}

}  // namespace brimvale::input
