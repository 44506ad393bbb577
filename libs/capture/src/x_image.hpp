#pragma once
// Turning X images into BGRA frames, the MIT-SHM image of the shared-memory capture, and the
// pointer drawn into a frame.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "brimvale/capture/capture.hpp"

namespace brimvale::capture {

// Whether the image's pixels already are BGRA bytes in memory (32 bits per pixel, least
// significant byte first, red 0xff0000, green 0xff00, blue 0xff): the common true-colour
// layout, copied as it stands.
bool ximage_is_bgra(const XImage& image, const Visual& visual);

// A frame of the image. BGRA layouts keep their rows (stride = bytes_per_line) unless
// `tight`; any other layout is converted pixel by pixel into tight rows.
CapturedFrame frame_from_ximage(const XImage& image, const Visual& visual, bool tight);

// The image's rectangle of the root at (x, y), read over the display's connection rather than
// through shared memory: asked for in strips all at once, the frame's memory readied while the
// server answers, each strip copied in as it comes. A segment's first fill costs the server a
// fault per page, which some machines make slow (tens of milliseconds a screen); this costs
// none, so it serves a fresh segment's first frame. Only for BGRA layouts (ximage_is_bgra):
// none when the layout differs or a strip fails.
std::optional<CapturedFrame> read_frame_over_connection(Display* display, const XImage& layout, const Visual& visual,
                                                        int x, int y);

// The pointer image, blended into a frame whose top-left corner is the root's (origin_x,
// origin_y). Does nothing when XFixes is absent or the server gives no image.
void draw_pointer(Display* display, CapturedFrame& frame, int origin_x, int origin_y);

// A MIT-SHM image of the root's depth, attached to the server.
class ShmImage {
 public:
  // Throws brimvale::Error "XShmAttach: <X error>" (access_denied set for BadAccess) or
  // another context when the segment cannot be made.
  ShmImage(Display* display, std::uint32_t width, std::uint32_t height);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage& image() { return *image_; }
  // The segment's size in bytes.
  std::size_t size() const { return static_cast<std::size_t>(image_->bytes_per_line) * height_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  Display* display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
  std::uint32_t width_;
  std::uint32_t height_;
};

// Thrown by ShmImage when the server refuses to attach our segment (BadAccess): the server
// cannot see our memory (another machine, another user's namespace).
class ShmAccessDenied : public Error {
 public:
  using Error::Error;
};

}  // namespace brimvale::capture
