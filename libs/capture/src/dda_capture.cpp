#include "dda_capture.hpp"

#include <poll.h>
#include <pthread.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/prefault.hpp"
#include "brimvale/logging/logging.hpp"
#include "frame_queue.hpp"
#include "x_connection.hpp"

// X last: its macros (None, Bool, Status, Always) clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include "x_image.hpp"
#include "x_monitors.hpp"

namespace brimvale::capture {
namespace {

constexpr std::string_view kDdaTarget = "brimvale_capture::win_dda";

// The monitor id in quotes, or None unquoted when there is none.
log::Field monitor_field(const std::optional<std::string>& monitor_id) {
  return monitor_id ? log::field("monitor_id", *monitor_id) : log::display("monitor_id", "None");
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct CaptureRect {
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureRect&) const = default;
};

CaptureRect root_rect(Display* display) {
  Window root_return = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  XErrorTrap trap;
  if (!XGetGeometry(display, DefaultRootWindow(display), &root_return, &x, &y, &width, &height, &border, &depth)) {
    return {};
  }
  return {0, 0, width, height};
}

// The part of the root to capture: the named monitor (letter case ignored), else the first
// monitor, else the whole root; clipped to the root.
CaptureRect find_output(Display* display, const std::optional<std::string>& monitor_id, bool log_missing) {
  const std::vector<XMonitor> monitors = list_x_monitors(display);
  const CaptureRect root = root_rect(display);
  const XMonitor* chosen = nullptr;
  if (monitor_id) {
    for (const auto& m : monitors) {
      if (ascii_iequal(m.name, *monitor_id)) {
        chosen = &m;
        break;
      }
    }
    if (chosen == nullptr && log_missing) {
      BV_LOG_WARN(kDdaTarget, "DDA: requested monitor not found; falling back to primary",
                  log::field("monitor_id", *monitor_id));
    }
  }
  if (chosen == nullptr && !monitors.empty()) chosen = &monitors.front();
  if (chosen == nullptr) return root;
  // A monitor may reach past the root while the screen is being resized.
  const std::int64_t left = std::max<std::int64_t>(chosen->x, 0);
  const std::int64_t top = std::max<std::int64_t>(chosen->y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{chosen->x} + chosen->width, root.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{chosen->y} + chosen->height, root.height);
  if (right <= left || bottom <= top) return root;
  return {static_cast<int>(left), static_cast<int>(top), static_cast<std::uint32_t>(right - left),
          static_cast<std::uint32_t>(bottom - top)};
}

// What a capture thread watches for between frames.
struct Watch {
  bool has_damage = false;
  int damage_event_base = 0;
  int randr_event_base = 0;
  bool has_randr = false;
  bool has_regions = false;  // XFixes regions: damage can be told apart per monitor
  Damage damage = 0;
};

// Takes the damage reported so far; true when some of it lies in `rect` (or when it cannot
// be told where it lies).
bool take_damage(Display* display, const Watch& watch, const CaptureRect& rect) {
  if (!watch.has_regions) {
    XDamageSubtract(display, watch.damage, None, None);
    return true;
  }
  XserverRegion parts = XFixesCreateRegion(display, nullptr, 0);
  XDamageSubtract(display, watch.damage, None, parts);
  XRectangle area_rect{static_cast<short>(rect.x), static_cast<short>(rect.y),
                       static_cast<unsigned short>(rect.width), static_cast<unsigned short>(rect.height)};
  XserverRegion area = XFixesCreateRegion(display, &area_rect, 1);
  XFixesIntersectRegion(display, parts, parts, area);
  int count = 0;
  XRectangle bounds{};
  XRectangle* rects = XFixesFetchRegionAndBounds(display, parts, &count, &bounds);
  if (rects != nullptr) XFree(rects);
  XFixesDestroyRegion(display, area);
  XFixesDestroyRegion(display, parts);
  return count > 0;
}

// Reads pending events; true when something was drawn, `geometry_changed` set when the
// screen's layout changed.
bool drain_events(Display* display, const Watch& watch, bool& geometry_changed) {
  bool damaged = false;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (watch.has_damage && event.type == watch.damage_event_base + XDamageNotify) {
      damaged = true;
    } else if (event.type == ConfigureNotify) {
      geometry_changed = true;
    } else if (watch.has_randr && (event.type == watch.randr_event_base + RRScreenChangeNotify ||
                                   event.type == watch.randr_event_base + RRNotify)) {
      XRRUpdateConfiguration(&event);
      geometry_changed = true;
    }
  }
  return damaged;
}

// Waits up to `timeout` for drawing or a layout change. True when either came.
bool wait_for_change(const XConnection& connection, const Watch& watch, std::chrono::milliseconds timeout,
                     bool& geometry_changed) {
  Display* display = connection.get();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool damaged = drain_events(display, watch, geometry_changed);
    connection.check_alive();
    if (damaged || geometry_changed) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    if ((fd.revents & (POLLHUP | POLLERR)) != 0) {
      // Let Xlib notice the broken connection and mark it.
      XNoOp(display);
      XFlush(display);
      XPending(display);
      connection.check_alive();
    }
  }
}

void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

// Why the current image can no longer be used (the screen changed under it): a reason to
// re-acquire, not to end.
class AccessLost : public Error {
 public:
  using Error::Error;
};

void dda_capture_thread(std::unique_ptr<XConnection> connection, std::optional<std::string> monitor_id,
                        std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<FrameQueue> queue) {
  set_thread_name("gf-dda-capture");
  ProducerGuard guard(queue);
  try {
    Display* display = connection->get();
    const Window root = DefaultRootWindow(display);
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    int shm_major = 0;
    int shm_minor = 0;
    Bool shared_pixmaps = False;
    if (!XShmQueryVersion(display, &shm_major, &shm_minor, &shared_pixmaps)) {
      throw Error("MIT-SHM extension not available");
    }
    Watch watch;
    int damage_error_base = 0;
    watch.has_damage = XDamageQueryExtension(display, &watch.damage_event_base, &damage_error_base) != 0;
    int randr_error_base = 0;
    watch.has_randr = XRRQueryExtension(display, &watch.randr_event_base, &randr_error_base) != 0;
    XSelectInput(display, root, StructureNotifyMask);
    if (watch.has_randr) {
      XRRSelectInput(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    if (watch.has_damage) watch.damage = XDamageCreate(display, root, XDamageReportNonEmpty);
    int fixes_event_base = 0;
    int fixes_error_base = 0;
    int fixes_major = 0;
    int fixes_minor = 0;
    watch.has_regions = XFixesQueryExtension(display, &fixes_event_base, &fixes_error_base) != 0 &&
                        XFixesQueryVersion(display, &fixes_major, &fixes_minor) != 0 && fixes_major >= 2;

    CaptureRect rect = find_output(display, monitor_id, true);
    std::uint32_t attempt = 0;
    std::vector<std::uint8_t> last_pixels;
    for (;;) {
      if (stop_flag->load()) return;
      std::unique_ptr<ShmImage> image;
      try {
        image = std::make_unique<ShmImage>(display, rect.width, rect.height);
      } catch (const std::exception& e) {
        throw Error(fmt::format("DuplicateOutput failed: {}", describe(e)));
      }
      BV_LOG_INFO(kDdaTarget, "DDA: IDXGIOutputDuplication acquired", monitor_field(monitor_id),
                  log::field("attempt", attempt));
      bool want_frame = true;  // the first picture of every acquisition
      bool first_of_image = true;
      std::string lost_reason;
      while (lost_reason.empty()) {
        if (stop_flag->load()) return;
        bool geometry_changed = false;
        if (watch.has_damage && !want_frame) {
          if (!wait_for_change(*connection, watch, kDdaAcquireWait, geometry_changed)) continue;
        } else if (!watch.has_damage) {
          wait_for_change(*connection, watch, kDdaPollInterval, geometry_changed);
        }
        if (geometry_changed) {
          const CaptureRect now = find_output(display, monitor_id, false);
          if (!(now == rect)) {
            lost_reason = fmt::format("screen layout changed from {}x{}+{}+{} to {}x{}+{}+{}", rect.width, rect.height,
                                      rect.x, rect.y, now.width, now.height, now.x, now.y);
            rect = now;
            break;
          }
        }
        if (stop_flag->load()) return;
        // Taken before reading, so drawing during the read shows next time. Drawing on
        // other monitors brings no frame of this one.
        if (watch.has_damage && !take_damage(display, watch, rect) && !want_frame && !geometry_changed) continue;
        if (first_of_image) {
          // The segment's first fill costs the server a fault per page: the first frame comes
          // over the connection instead, and the segment is filled once, unused, when that
          // frame has been dealt with (the consumer is back for the next), so that the next
          // frame does not pay for it either. Not sooner: the fill's faults, ours and the
          // server's, would slow the first frame's encode beside them. The fill takes no
          // damage: drawing since the read still brings the next frame.
          first_of_image = false;
          std::optional<CapturedFrame> frame =
              read_frame_over_connection(display, image->image(), *visual, rect.x, rect.y);
          connection->check_alive();
          if (frame) {
            want_frame = false;
            if (!watch.has_damage) last_pixels = frame->data;
            if (!queue->push(std::move(*frame))) return;
            if (!queue->wait_consumer_idle(kDdaFirstFillWait) || stop_flag->load()) return;
            prefault_for_reading(image->image().data, image->size());
            XErrorTrap fill_trap;
            XShmGetImage(display, root, &image->image(), rect.x, rect.y, AllPlanes);
            (void)fill_trap.sync_error(display);  // the next read meets and reports any fault
            connection->check_alive();
            continue;
          }
        }
        XErrorTrap trap;
        const Bool got = XShmGetImage(display, root, &image->image(), rect.x, rect.y, AllPlanes);
        const int error = trap.sync_error(display);
        connection->check_alive();
        if (!got || error != 0) {
          lost_reason = fmt::format("XShmGetImage: {}", x_error_text(display, error));
          rect = find_output(display, monitor_id, false);
          break;
        }
        CapturedFrame frame = frame_from_ximage(image->image(), *visual, false);
        want_frame = false;
        if (!watch.has_damage) {
          if (frame.data == last_pixels) continue;
          last_pixels = frame.data;
        }
        if (!queue->push(std::move(frame))) return;
      }
      ++attempt;
      if (attempt > kMaxReacquireAttempts) {
        throw Error(fmt::format("DDA gave up after {} re-acquire attempts (last error={})", kMaxReacquireAttempts,
                                lost_reason));
      }
      BV_LOG_WARN(kDdaTarget, "DDA duplication invalidated; releasing + re-acquiring", log::field("reason", lost_reason),
                  log::field("attempt", attempt));
      image.reset();
      std::this_thread::sleep_for(kDdaReacquirePause);
    }
  } catch (const std::exception& e) {
    BV_LOG_ERROR(kDdaTarget, "DDA capture thread exited", log::error_field("error", e));
  }
}

}  // namespace

DdaCapture::DdaCapture(const CaptureContext& context, std::optional<std::string> monitor_id)
    : display_(context.display),
      monitor_id_(std::move(monitor_id)),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)) {}

DdaCapture::~DdaCapture() { stop(); }

void DdaCapture::start() {
  if (started_) return;
  std::unique_ptr<XConnection> connection;
  try {
    connection = std::make_unique<XConnection>(display_);
  } catch (const std::exception&) {
    rethrow_with_context("DDA capture start");
  }
  auto queue = std::make_shared<FrameQueue>(kDdaQueueCapacity);
  try {
    thread_ = std::thread(dda_capture_thread, std::move(connection), monitor_id_, stop_flag_, queue);
  } catch (const std::exception&) {
    rethrow_with_context("spawn DDA capture thread");
  }
  queue_ = std::move(queue);
  started_ = true;
  BV_LOG_INFO(kDdaTarget, "DDA capture started", monitor_field(monitor_id_));
}

CapturedFrame DdaCapture::next_frame() {
  if (!started_) throw Error("DDA capture not started — call start() first");
  try {
    return queue_->pop(kDdaNextFrameWait);
  } catch (const std::exception&) {
    rethrow_with_context("DDA capture next_frame");
  }
}

void DdaCapture::stop() {
  stop_flag_->store(true);
  if (queue_) queue_->close_consumer();
  queue_.reset();
  started_ = false;
  if (thread_.joinable()) thread_.join();
}

std::optional<DdaProbeError> probe_dda(const CaptureContext& context) {
  try {
    XConnection connection(context.display);
    Display* display = connection.get();
    int major = 0;
    int minor = 0;
    Bool shared_pixmaps = False;
    if (!XShmQueryVersion(display, &major, &minor, &shared_pixmaps)) {
      return DdaProbeError{DdaProbeError::Kind::Other, "find_output: MIT-SHM extension not available"};
    }
    const CaptureRect rect = find_output(display, std::nullopt, false);
    if (rect.width == 0 || rect.height == 0) {
      return DdaProbeError{DdaProbeError::Kind::Other, "find_output: the X screen has no size"};
    }
    try {
      // A one-row image is enough to learn whether the server can attach our memory.
      ShmImage image(display, rect.width, 1);
      XErrorTrap trap;
      const Bool got = XShmGetImage(display, DefaultRootWindow(display), &image.image(), rect.x, rect.y, AllPlanes);
      const int error = trap.sync_error(display);
      if (!got || error != 0) {
        return DdaProbeError{DdaProbeError::Kind::Other,
                             fmt::format("DuplicateOutput: XShmGetImage: {}", x_error_text(display, error))};
      }
    } catch (const ShmAccessDenied&) {
      return DdaProbeError{DdaProbeError::Kind::AccessDenied, {}};
    } catch (const std::exception& e) {
      return DdaProbeError{DdaProbeError::Kind::Other, fmt::format("DuplicateOutput: {}", describe(e))};
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return DdaProbeError{DdaProbeError::Kind::Other, fmt::format("find_output: {}", describe(e))};
  }
}

}  // namespace brimvale::capture
