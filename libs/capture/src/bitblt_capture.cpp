#include "bitblt_capture.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "frame_queue.hpp"
#include "x_connection.hpp"

// X last: its macros (None, Bool, Status, Always) clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "x_image.hpp"
#include "x_monitors.hpp"

namespace brimvale::capture {
namespace {

constexpr std::string_view kBitBltTarget = "brimvale_capture::win_bitblt";

// Replaces a lost connection with a new one to the same display; keeps the old one when the
// display cannot be reached.
void attach_to_display(std::unique_ptr<XConnection>& connection, const std::string& display) {
  if (connection && !connection->dead()) return;
  try {
    auto fresh = std::make_unique<XConnection>(display);
    connection = std::move(fresh);
    BV_LOG_INFO(kBitBltTarget, "BitBlt: thread attached to active input desktop",
                log::field("desktop", display_label(display)));
  } catch (const std::exception& e) {
    BV_LOG_WARN(kBitBltTarget, "BitBlt: OpenInputDesktop failed; staying on current desktop",
                log::error_field("gle", e));
  }
}

// The primary screen: the monitor at the origin, or the whole root without RandR monitors;
// never past the root.
struct ScreenRect {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

ScreenRect primary_screen(Display* display, unsigned root_width, unsigned root_height) {
  const std::vector<XMonitor> monitors = list_x_monitors(display);
  const XMonitor* primary = monitor_at_origin(monitors);
  if (primary == nullptr) return {0, 0, root_width, root_height};
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{primary->x} + primary->width, root_width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{primary->y} + primary->height, root_height);
  return {0, 0, static_cast<unsigned>(std::max<std::int64_t>(right, 0)),
          static_cast<unsigned>(std::max<std::int64_t>(bottom, 0))};
}

CapturedFrame capture_primary_screen(XConnection& connection, bool with_pointer) {
  connection.check_alive();
  Display* display = connection.get();
  const Window root = DefaultRootWindow(display);
  Window root_return = 0;
  int x = 0;
  int y = 0;
  unsigned root_width = 0;
  unsigned root_height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  XErrorTrap trap;
  ScreenRect screen;
  if (XGetGeometry(display, root, &root_return, &x, &y, &root_width, &root_height, &border, &depth)) {
    screen = primary_screen(display, root_width, root_height);
  }
  if (screen.width < 1 || screen.height < 1) {
    connection.check_alive();
    throw Error(fmt::format("GetSystemMetrics returned w={} h={} (no screen?)", screen.width, screen.height));
  }
  XImage* image = XGetImage(display, root, screen.x, screen.y, screen.width, screen.height, AllPlanes, ZPixmap);
  const int error = trap.sync_error(display);
  if (image == nullptr || error != 0) {
    if (image != nullptr) XDestroyImage(image);
    connection.check_alive();
    throw Error(fmt::format("BitBlt failed: XGetImage: {}", x_error_text(display, error)));
  }
  CapturedFrame frame;
  try {
    frame = frame_from_ximage(*image, *DefaultVisual(display, DefaultScreen(display)), true);
  } catch (...) {
    XDestroyImage(image);
    throw;
  }
  XDestroyImage(image);
  if (with_pointer) draw_pointer(display, frame, screen.x, screen.y);
  return frame;
}

void bitblt_capture_thread(std::unique_ptr<XConnection> connection, std::string display,
                           const std::atomic<bool>* show_host_cursor, std::shared_ptr<std::atomic<bool>> stop_flag,
                           std::shared_ptr<FrameQueue> queue) {
  pthread_setname_np(pthread_self(), "gf-bitblt-capt");
  ProducerGuard guard(queue);
  std::uint32_t consecutive_failures = 0;
  BV_LOG_INFO(kBitBltTarget, "BitBlt: thread attached to active input desktop",
              log::field("desktop", display_label(display)));
  while (!stop_flag->load()) {
    const auto t0 = std::chrono::steady_clock::now();
    CapturedFrame frame;
    try {
      if (!connection) throw Error(fmt::format("open X display {}", display_label(display)));
      const bool with_pointer = show_host_cursor == nullptr || show_host_cursor->load();
      frame = capture_primary_screen(*connection, with_pointer);
    } catch (const std::exception& e) {
      ++consecutive_failures;
      BV_LOG_WARN(kBitBltTarget, "BitBlt capture: one-frame failure", log::error_field("error", e),
                  log::field("consecutive_failures", consecutive_failures));
      attach_to_display(connection, display);
      std::this_thread::sleep_for(kBitBltFailurePause);
      continue;
    }
    consecutive_failures = 0;
    if (!queue->push(std::move(frame))) return;
    const auto spent = std::chrono::steady_clock::now() - t0;
    if (spent <= kBitBltFrameInterval) std::this_thread::sleep_for(kBitBltFrameInterval - spent);
  }
}

}  // namespace

BitBltCapture::BitBltCapture(const CaptureContext& context)
    : display_(context.display),
      show_host_cursor_(context.show_host_cursor),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)) {}

BitBltCapture::~BitBltCapture() { stop(); }

void BitBltCapture::start() {
  if (started_) return;
  std::unique_ptr<XConnection> connection;
  try {
    connection = std::make_unique<XConnection>(display_);
  } catch (const std::exception&) {
    rethrow_with_context("BitBlt capture start");
  }
  auto queue = std::make_shared<FrameQueue>(kBitBltQueueCapacity);
  try {
    thread_ = std::thread(bitblt_capture_thread, std::move(connection), display_, show_host_cursor_, stop_flag_, queue);
  } catch (const std::exception&) {
    rethrow_with_context("spawn BitBlt capture thread");
  }
  queue_ = std::move(queue);
  started_ = true;
  BV_LOG_INFO(kBitBltTarget, "BitBlt capture started");
}

CapturedFrame BitBltCapture::next_frame() {
  if (!started_) throw Error("BitBlt capture not started — call start() first");
  try {
    return queue_->pop(kBitBltNextFrameWait);
  } catch (const std::exception&) {
    rethrow_with_context("BitBlt capture channel timed out (no new frame in 5s)");
  }
}

void BitBltCapture::stop() {
  stop_flag_->store(true);
  if (queue_) queue_->close_consumer();
  queue_.reset();
  started_ = false;
  if (thread_.joinable()) thread_.join();
}

}  // namespace brimvale::capture
