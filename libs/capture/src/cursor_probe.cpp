#include "brimvale/capture/cursor_probe.hpp"

#include <vector>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "x_connection.hpp"

// X last: its macros (None, Bool, Status, Always) clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// X.h's size-query class name would hide the shared shape type.
#undef CursorShape

namespace brimvale::capture {

using proto::CursorShape;

const std::array<CursorNameRow, 13> kSystemCursorTable{{
    {{"left_ptr", "default", "arrow", "top_left_arrow", "left_arrow", ""}, CursorShape::Default},
    {{"xterm", "text", "ibeam", "vertical-text", "", ""}, CursorShape::Text},
    {{"hand2", "pointer", "hand1", "pointing_hand", "hand", ""}, CursorShape::Pointer},
    {{"watch", "wait", "", "", "", ""}, CursorShape::Wait},
    {{"left_ptr_watch", "progress", "half-busy", "", "", ""}, CursorShape::Progress},
    {{"crosshair", "cross", "tcross", "cross_reverse", "", ""}, CursorShape::Crosshair},
    {{"fleur", "move", "all-scroll", "size_all", "grabbing", ""}, CursorShape::Move},
    {{"not-allowed", "crossed_circle", "forbidden", "no-drop", "circle", ""}, CursorShape::NotAllowed},
    {{"question_arrow", "help", "whats_this", "", "", ""}, CursorShape::Help},
    {{"sb_v_double_arrow", "ns-resize", "size_ver", "v_double_arrow", "row-resize", "n-resize"}, CursorShape::ResizeNS},
    {{"sb_h_double_arrow", "ew-resize", "size_hor", "h_double_arrow", "col-resize", "e-resize"}, CursorShape::ResizeEW},
    {{"nesw-resize", "size_bdiag", "", "", "", ""}, CursorShape::ResizeNESW},
    {{"nwse-resize", "size_fdiag", "", "", "", ""}, CursorShape::ResizeNWSE},
}};

std::optional<CursorShape> shape_of_cursor_name(std::string_view name) noexcept {
  if (name.empty()) return std::nullopt;
  for (const auto& row : kSystemCursorTable) {
    for (const auto candidate : row.names) {
      if (!candidate.empty() && candidate == name) return row.shape;
    }
  }
  return std::nullopt;
}

namespace {

// The XFixes probe. The displayed cursor is read again only after the server said it changed
// (a cursor notification), so a still cursor costs one check of the event queue per call.
class XFixesCursorProbe final : public CursorProbe {
 public:
  XFixesCursorProbe(std::unique_ptr<XConnection> x, int event_base) : x_(std::move(x)), event_base_(event_base) {
    Display* d = x_->get();
    XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
    XFlush(d);
  }

  CursorShape current_shape() override {
    refresh();
    if (!known_) return CursorShape::Default;
    if (shape_) return *shape_;
    if (!reported_unmatched_) {
      reported_unmatched_ = true;
      BV_LOG_TRACE(kCursorXLogTarget, "cursor has no standard shape; reporting Default",
                   log::field("unmatched_cursor", name_), log::display("serial", fmt::format("{:#x}", serial_)));
    }
    return CursorShape::Default;
  }

  std::optional<proto::CursorImage> current_image() override {
    refresh();
    if (!known_ || shape_) return std::nullopt;
    return image_;
  }

 private:
  // Takes the notifications the server has sent; reads the cursor when it (may have) changed.
  void refresh() {
    Display* d = x_->get();
    if (x_->dead()) {
      known_ = false;
      return;
    }
    bool changed = !known_;
    // One round trip: every notification the server sent before it is then in the queue.
    XSync(d, False);
    // A connection lost inside a call must not be used again.
    if (x_->dead()) {
      known_ = false;
      return;
    }
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == event_base_ + XFixesCursorNotify) changed = true;
    }
    if (!changed) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(d);
    if (cursor == nullptr) {
      known_ = false;
      BV_LOG_TRACE(kCursorXLogTarget, "XFixesGetCursorImage failed");
      return;
    }
    known_ = true;
    reported_unmatched_ = false;
    serial_ = cursor->cursor_serial;
    name_ = cursor->name != nullptr ? cursor->name : "";
    shape_ = shape_of_cursor_name(name_);
    image_.reset();
    if (!shape_) {
      // Xlib hands the 32-bit pixels out in longs.
      const std::size_t count = std::size_t{cursor->width} * cursor->height;
      std::vector<std::uint32_t> argb(count);
      for (std::size_t i = 0; i < count; ++i) argb[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
      image_ = cursor_image_from_argb(argb, cursor->width, cursor->height, cursor->xhot, cursor->yhot);
    }
    XFree(cursor);
  }

  std::unique_ptr<XConnection> x_;
  int event_base_ = 0;
  bool known_ = false;
  bool reported_unmatched_ = false;
  unsigned long serial_ = 0;
  std::string name_;
  std::optional<CursorShape> shape_;
  std::optional<proto::CursorImage> image_;
};

}  // namespace

std::unique_ptr<CursorProbe> init_cursor_probe(const std::string& display) {
  try {
    auto x = std::make_unique<XConnection>(display);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XFixesQueryExtension(x->get(), &event_base, &error_base) || !XFixesQueryVersion(x->get(), &major, &minor) ||
        major < 2) {
      throw Error(fmt::format("XFixes 2 is not available on {}", display_label(display)));
    }
    BV_LOG_DEBUG(kCursorLogTarget, "cursor probe: XFixes", log::field("major", major), log::field("minor", minor));
    return std::make_unique<XFixesCursorProbe>(std::move(x), event_base);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kCursorLogTarget, "cursor probe init failed; using default-only fallback",
                log::error_field("error", e));
    return std::make_unique<DefaultOnlyCursorProbe>();
  }
}

struct PointerReader::Core {
  explicit Core(const std::string& display) : x(display) {}
  XConnection x;
};

PointerReader::PointerReader(const std::string& display) : core_(std::make_unique<Core>(display)) {}
PointerReader::~PointerReader() = default;

std::optional<std::pair<std::int32_t, std::int32_t>> PointerReader::position() {
  Display* d = core_->x.get();
  if (core_->x.dead()) return std::nullopt;
  Window root_return = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned int mask = 0;
  XErrorTrap trap;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask) ||
      core_->x.dead()) {
    return std::nullopt;
  }
  return std::pair<std::int32_t, std::int32_t>(root_x, root_y);
}

void PointerReader::nudge() noexcept {
  const auto at = position();
  if (!at) return;
  Display* d = core_->x.get();
  XErrorTrap trap;
  XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, at->first, at->second);
  trap.sync_error(d);
}

}  // namespace brimvale::capture
