#pragma once
// Turning X images into BGRA frames, the MIT-SHM image of the shared-memory capture, and the
// pointer drawn into a frame.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brimvale/capture/capture.hpp"

namespace brimvale::capture {

// Whether the image's pixels already are BGRA bytes in memory (32 bits per pixel, least
// significant byte first, red 0xff0000, green 0xff00, blue 0xff): the common true-colour
// layout, copied as it stands.
bool ximage_is_bgra(const XImage& image, const Visual& visual);

// A frame of the image. BGRA layouts keep their rows (stride = bytes_per_line) unless
// `tight`; any other layout is converted pixel by pixel into tight rows. The pixels go into
// `storage` (emptied first) without a new allocation when its capacity is enough: memory
// readied beforehand (see prefault_for_write) is written at memory speed.
CapturedFrame frame_from_ximage(const XImage& image, const Visual& visual, bool tight,
                                std::vector<std::uint8_t> storage = {});

// The bytes frame_from_ximage stores for the image.
std::size_t frame_bytes_of(const XImage& image, const Visual& visual, bool tight);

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
