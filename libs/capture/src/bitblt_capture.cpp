#include "bitblt_capture.hpp"

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "frame_queue.hpp"
#include "x_connection.hpp"

// X last: its macros (None, Bool, Status, Always) clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>
#include "x_image.hpp"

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

CapturedFrame capture_root(XConnection& connection, bool with_pointer) {
  connection.check_alive();
  Display* display = connection.get();
  const Window root = DefaultRootWindow(display);
  Window root_return = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  XErrorTrap trap;
  if (!XGetGeometry(display, root, &root_return, &x, &y, &width, &height, &border, &depth) || width < 1 ||
      height < 1) {
    connection.check_alive();
    throw Error(fmt::format("GetSystemMetrics returned w={} h={} (no screen?)", width, height));
  }
  XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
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
  if (with_pointer) draw_pointer(display, frame, 0, 0);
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
      frame = capture_root(*connection, with_pointer);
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
