// The overlay windows on X: Xlib for the windows, XFixes for the empty input shape, cairo
// and pango (fonts through fontconfig) for the notice.

#include <algorithm>
#include <atomic>
#include <vector>

#include "blackout/overlay.hpp"
#include "brimvale/capture/monitors.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/xlib/x_errors.hpp"

// X last (cairo's X surface and pango include it too): its macros (None, Bool, Status,
// Always) clash with names in our headers.
#include <cairo-xlib.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

namespace brimvale::capture_agent::blackout {

namespace {

constexpr std::string_view kCaptureExclusionRefused = "capture exclusion is not supported by the X server";

struct OverlayWindow {
  Window window = 0;
  int width = 0;
  int height = 0;
};

void mark_overlay_connection_dead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// Draws `text` with the family at `px` pixels and `weight`, centred across the box; the
// heading is also centred down it, the body starts at its top and wraps at word ends.
void draw_text(cairo_t* cr, std::string_view text, const TextBox& box, int px, PangoWeight weight, bool centre_down) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, std::string(kOverlayFontFamily).c_str());
  pango_font_description_set_weight(font, weight);
  pango_font_description_set_absolute_size(font, static_cast<double>(px) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  pango_layout_set_width(layout, (box.right - box.left) * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  int text_width = 0;
  int text_height = 0;
  pango_layout_get_pixel_size(layout, &text_width, &text_height);
  const int y = centre_down ? box.top + (box.bottom - box.top - text_height) / 2 : box.top;
  cairo_move_to(cr, box.left, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
}

}  // namespace

struct OverlaySet::State {
  std::string display_name;
  Display* display = nullptr;
  std::unique_ptr<std::atomic<bool>> dead = std::make_unique<std::atomic<bool>>(false);
  std::vector<OverlayWindow> windows;

  void connect() {
    if (display != nullptr && !dead->load()) return;
    disconnect();
    display = xlib::open_display(display_name);
    if (display == nullptr) return;
    dead->store(false);
    // Without this Xlib ends the process when the server goes away.
    XSetIOErrorExitHandler(display, mark_overlay_connection_dead, dead.get());
  }

  void disconnect() {
    if (display == nullptr) return;
    XCloseDisplay(display);
    display = nullptr;
    windows.clear();
  }

  void paint(const OverlayWindow& w) {
    cairo_surface_t* surface =
        cairo_xlib_surface_create(display, w.window, DefaultVisual(display, DefaultScreen(display)), w.width, w.height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    if (const auto layout = overlay_text_layout(0, 0, w.width, w.height)) {
      cairo_set_source_rgb(cr, 1, 1, 1);
      draw_text(cr, kOverlayHeading, layout->heading, layout->heading_px, PANGO_WEIGHT_SEMIBOLD, true);
      draw_text(cr, kOverlayBody, layout->body, layout->body_px, PANGO_WEIGHT_NORMAL, false);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
  }

  // One overlay over the monitor's area; nullopt when the server refused it.
  std::optional<OverlayWindow> create(const capture::MonitorPlacement& m) {
    xlib::XErrorTrap trap;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
    attributes.event_mask = ExposureMask;
    const auto width = static_cast<unsigned>(m.width);
    const auto height = static_cast<unsigned>(m.height);
    const Window window =
        XCreateWindow(display, DefaultRootWindow(display), m.x, m.y, width, height, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    std::string res_name = "brimvale-capture-agent";
    std::string res_class(kOverlayWindowClass);
    XClassHint class_hint{res_name.data(), res_class.data()};
    XSetClassHint(display, window, &class_hint);
    const std::string title(kOverlayTitle);
    XStoreName(display, window, title.c_str());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    // Never the keyboard focus, and no pointer input at all: an empty input shape sends every
    // click to the window below.
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(display, window, &hints);
    const XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
    XFixesSetWindowShapeRegion(display, window, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(display, empty);
    if (const int error = trap.sync_error(display); error != 0) {
      XDestroyWindow(display, window);
      return std::nullopt;
    }
    return OverlayWindow{window, static_cast<int>(width), static_cast<int>(height)};
  }
};

OverlaySet::OverlaySet(std::string display) : state_(std::make_unique<State>()) {
  state_->display_name = std::move(display);
  state_->connect();
}

OverlaySet::~OverlaySet() {
  destroy_all();
  state_->disconnect();
}

void OverlaySet::show() {
  if (!state_->windows.empty()) return;
  State& s = *state_;
  s.connect();
  std::vector<capture::MonitorPlacement> monitors;
  if (s.display != nullptr) {
    try {
      monitors = capture::monitor_placements(s.display_name);
    } catch (const std::exception& e) {
      BV_LOG_DEBUG(kBlackoutLogTarget, "monitor enumeration for blackout overlays failed", log::error_field("error", e));
    }
  }
  for (const auto& m : monitors) {
    if (m.width < 1 || m.height < 1) continue;
    const auto window = s.create(m);
    if (!window) {
      BV_LOG_WARN(kBlackoutLogTarget, "CreateWindowExW failed for blackout overlay");
      continue;
    }
    // The layered-alpha step has no counterpart: the window is opaque as made. Keeping it out
    // of capture is what X cannot do.
    BV_LOG_WARN(kBlackoutLogTarget, "SetWindowDisplayAffinity(WDA_EXCLUDEFROMCAPTURE) failed \u2014 viewer will see black",
                log::display("error", kCaptureExclusionRefused));
    XMapRaised(s.display, window->window);
    s.windows.push_back(*window);
  }
  if (s.display != nullptr) {
    XSync(s.display, False);
    // Painted now, so the screens are covered before the first expose event is read.
    for (const auto& w : s.windows) s.paint(w);
    XSync(s.display, False);
  }
  BV_LOG_INFO(kBlackoutLogTarget, "blackout overlays created", log::field("count", s.windows.size()));
}

void OverlaySet::hide() {
  destroy_all();
  BV_LOG_INFO(kBlackoutLogTarget, "blackout overlays destroyed");
}

void OverlaySet::destroy_all() noexcept {
  State& s = *state_;
  if (s.display == nullptr) {
    s.windows.clear();
    return;
  }
  if (s.windows.empty()) return;
  xlib::XErrorTrap trap;
  for (const auto& w : s.windows) XDestroyWindow(s.display, w.window);
  s.windows.clear();
  XSync(s.display, False);
}

void OverlaySet::pump() {
  State& s = *state_;
  if (s.display == nullptr) return;
  if (s.dead->load()) {
    // The server is gone and with it the windows; the next show connects again.
    s.disconnect();
    return;
  }
  bool repainted = false;
  while (XPending(s.display) > 0) {
    XEvent event;
    XNextEvent(s.display, &event);
    if (event.type != Expose || event.xexpose.count != 0) continue;
    const auto it = std::find_if(s.windows.begin(), s.windows.end(),
                                 [&](const OverlayWindow& w) { return w.window == event.xexpose.window; });
    if (it == s.windows.end()) continue;
    s.paint(*it);
    repainted = true;
  }
  if (repainted) XFlush(s.display);
}

int OverlaySet::connection_fd() const {
  return state_->display != nullptr && !state_->dead->load() ? ConnectionNumber(state_->display) : -1;
}

std::size_t OverlaySet::size() const { return state_->windows.size(); }

}  // namespace brimvale::capture_agent::blackout
