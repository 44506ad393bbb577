#include "x_image.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "brimvale/base/prefault.hpp"
#include "x_connection.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

namespace brimvale::capture {
namespace {

// The 8-bit value of one channel of a pixel, given the channel's mask.
std::uint8_t channel_of(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const unsigned long bits = mask >> shift;
  const unsigned long value = (pixel & mask) >> shift;
  return static_cast<std::uint8_t>(bits == 0xff ? value : value * 255 / bits);
}

}  // namespace

bool ximage_is_bgra(const XImage& image, const Visual& visual) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && visual.red_mask == 0xff0000 &&
         visual.green_mask == 0xff00 && visual.blue_mask == 0xff;
}

CapturedFrame frame_from_ximage(const XImage& image, const Visual& visual, bool tight) {
  CapturedFrame frame;
  frame.width = static_cast<std::uint32_t>(image.width);
  frame.height = static_cast<std::uint32_t>(image.height);
  const std::uint64_t row_bytes = std::uint64_t{frame.width} * 4;
  if (ximage_is_bgra(image, visual)) {
    const std::uint64_t source_stride = static_cast<std::uint64_t>(image.bytes_per_line);
    if (!tight || source_stride == row_bytes) {
      frame.stride = source_stride;
      const auto* begin = reinterpret_cast<const std::uint8_t*>(image.data);
      frame.data.assign(begin, begin + source_stride * frame.height);
      return frame;
    }
    frame.stride = row_bytes;
    frame.data.resize(row_bytes * frame.height);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      std::memcpy(frame.data.data() + y * row_bytes, image.data + y * source_stride, row_bytes);
    }
    return frame;
  }
  frame.stride = row_bytes;
  frame.data.resize(row_bytes * frame.height);
  auto& source = const_cast<XImage&>(image);  // XGetPixel takes a non-const image, reads only
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    std::uint8_t* out = frame.data.data() + y * row_bytes;
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      const unsigned long pixel = XGetPixel(&source, static_cast<int>(x), static_cast<int>(y));
      out[0] = channel_of(pixel, visual.blue_mask);
      out[1] = channel_of(pixel, visual.green_mask);
      out[2] = channel_of(pixel, visual.red_mask);
      out[3] = 0xff;
      out += 4;
    }
  }
  return frame;
}

std::optional<CapturedFrame> read_frame_over_connection(Display* display, const XImage& layout, const Visual& visual,
                                                        int x, int y) {
  // Small strips: each reply is allocated and freed in turn, so one stays below the
  // allocator's threshold for fresh mappings and its memory is reused, not faulted in again.
  constexpr std::uint32_t kStripBytes = 64 * 1024;
  if (!ximage_is_bgra(layout, visual) || layout.width <= 0 || layout.height <= 0) return std::nullopt;
  xcb_connection_t* connection = XGetXCBConnection(display);
  if (connection == nullptr) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(layout.width);
  const auto height = static_cast<std::uint32_t>(layout.height);
  const std::size_t row_bytes = std::size_t{width} * 4;
  const std::uint32_t rows_per_strip = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kStripBytes / row_bytes));
  const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(display));

  std::vector<xcb_get_image_cookie_t> strips;
  strips.reserve((height + rows_per_strip - 1) / rows_per_strip);
  for (std::uint32_t top = 0; top < height; top += rows_per_strip) {
    const std::uint32_t rows = std::min(rows_per_strip, height - top);
    strips.push_back(xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(x),
                                   static_cast<std::int16_t>(y + static_cast<int>(top)), static_cast<std::uint16_t>(width),
                                   static_cast<std::uint16_t>(rows), ~0u));
  }
  xcb_flush(connection);

  // Appended strip by strip in order: the readied memory is written once, not zeroed first.
  std::vector<std::uint8_t> pixels;
  pixels.reserve(row_bytes * height);
  prefault_for_write(pixels.data(), row_bytes * height);
  bool whole = true;
  std::uint32_t top = 0;
  // Every reply is taken, also after a failed one, so none is left queued on the connection.
  for (const xcb_get_image_cookie_t strip : strips) {
    const std::uint32_t rows = std::min(rows_per_strip, height - top);
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(connection, strip, &error);
    const std::size_t expected = row_bytes * rows;
    if (reply != nullptr && error == nullptr && reply->depth == static_cast<std::uint8_t>(layout.depth) &&
        static_cast<std::size_t>(xcb_get_image_data_length(reply)) == expected) {
      const std::uint8_t* data = xcb_get_image_data(reply);
      if (whole) pixels.insert(pixels.end(), data, data + expected);
    } else {
      whole = false;
    }
    std::free(reply);
    std::free(error);
    top += rows;
  }
  if (!whole) return std::nullopt;
  CapturedFrame frame;
  frame.data = std::move(pixels);
  frame.stride = row_bytes;
  frame.width = width;
  frame.height = height;
  return frame;
}

void draw_pointer(Display* display, CapturedFrame& frame, int origin_x, int origin_y) {
  int event_base = 0;
  int error_base = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) return;
  XErrorTrap trap;
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (cursor == nullptr) return;
  const int left = cursor->x - cursor->xhot - origin_x;
  const int top = cursor->y - cursor->yhot - origin_y;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int fy = top + cy;
    if (fy < 0 || fy >= static_cast<int>(frame.height)) continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int fx = left + cx;
      if (fx < 0 || fx >= static_cast<int>(frame.width)) continue;
      // Premultiplied ARGB in the low 32 bits of each long.
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* px = frame.data.data() + static_cast<std::uint64_t>(fy) * frame.stride + fx * 4;
      const std::uint32_t keep = 255 - alpha;
      px[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (argb & 0xff) + px[0] * keep / 255));
      px[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((argb >> 8) & 0xff) + px[1] * keep / 255));
      px[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((argb >> 16) & 0xff) + px[2] * keep / 255));
    }
  }
  XFree(cursor);
}

ShmImage::ShmImage(Display* display, std::uint32_t width, std::uint32_t height)
    : display_(display), width_(width), height_(height) {
  const int screen = DefaultScreen(display);
  image_ = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                           ZPixmap, nullptr, &info_, width, height);
  if (image_ == nullptr) throw Error(fmt::format("XShmCreateImage {}x{} failed", width, height));
  info_.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
  if (info_.shmid < 0) {
    const int err = errno;
    XDestroyImage(image_);
    throw Error(fmt::format("shmget: {}", std::strerror(err)));
  }
  info_.shmaddr = static_cast<char*>(::shmat(info_.shmid, nullptr, 0));
  if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
    const int err = errno;
    ::shmctl(info_.shmid, IPC_RMID, nullptr);
    XDestroyImage(image_);
    throw Error(fmt::format("shmat: {}", std::strerror(err)));
  }
  image_->data = info_.shmaddr;
  info_.readOnly = False;
  XErrorTrap trap;
  const Bool sent = XShmAttach(display, &info_);
  const int error = trap.sync_error(display);
  // Marked for removal now: it goes as soon as both sides have detached, even after a crash.
  ::shmctl(info_.shmid, IPC_RMID, nullptr);
  if (!sent || error != 0) {
    image_->data = nullptr;
    XDestroyImage(image_);
    ::shmdt(info_.shmaddr);
    const std::string text = fmt::format("XShmAttach: {}", x_error_text(display, error));
    if (error == BadAccess) throw ShmAccessDenied(text);
    throw Error(text);
  }
  attached_ = true;
}

ShmImage::~ShmImage() {
  if (attached_) {
    XErrorTrap trap;
    XShmDetach(display_, &info_);
    trap.sync_error(display_);
  }
  image_->data = nullptr;
  XDestroyImage(image_);
  ::shmdt(info_.shmaddr);
}

}  // namespace brimvale::capture
