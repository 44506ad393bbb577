#pragma once
// What the host's mouse cursor looks like, so that the viewer can draw it itself: which
// standard shape it is, and for any other cursor its picture as a PNG with its hotspot. On X
// the cursor is read through XFixes; a cursor the server names is classified by its name, and
// one without a known name is a custom picture.
//
// A probe is made and used by one thread (the cursor loop's); it shares nothing. Neither
// operation fails: what cannot be read reads as the default shape and no picture.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "brimvale/base/bytes.hpp"
#include "brimvale/proto/viewer_state.hpp"

namespace brimvale::capture {

inline constexpr std::string_view kCursorLogTarget = "brimvale_capture::cursor";
inline constexpr std::string_view kCursorXLogTarget = "brimvale_capture::cursor::x11";
// A custom cursor larger than this on either side is not sent.
inline constexpr std::uint32_t kMaxCursorSide = 256;

// The standard shapes, in table order, with the cursor names that mean each (the X cursor
// font's, the freedesktop theme's and the CSS names). The first row naming a cursor wins.
struct CursorNameRow {
  std::array<std::string_view, 6> names;  // unused slots empty
  proto::CursorShape shape;
};
extern const std::array<CursorNameRow, 13> kSystemCursorTable;

// The standard shape a cursor name stands for; none for a name outside the table.
std::optional<proto::CursorShape> shape_of_cursor_name(std::string_view name) noexcept;

class CursorProbe {
 public:
  virtual ~CursorProbe() = default;
  // The standard shape showing now: default for a cursor with no standard shape.
  virtual proto::CursorShape current_shape() = 0;
  // The picture of a cursor with no standard shape (none for a standard one, or when it does
  // not qualify: a side outside 1 to 256, or no pixel with any alpha).
  virtual std::optional<proto::CursorImage> current_image() = 0;
};

// Knows nothing: always the default shape and never a picture.
class DefaultOnlyCursorProbe final : public CursorProbe {
 public:
  proto::CursorShape current_shape() override { return proto::CursorShape::Default; }
  std::optional<proto::CursorImage> current_image() override { return std::nullopt; }
};

// The XFixes probe of `display`; when the display cannot be opened or has no XFixes 2, logs
// WARN "cursor probe init failed; using default-only fallback" and returns the default-only
// probe. Never fails.
std::unique_ptr<CursorProbe> init_cursor_probe(const std::string& display);

// A cursor picture from XFixes pixels (premultiplied ARGB, one per 32-bit word, rows top to
// bottom): straight-alpha RGBA in a PNG, the hotspot limited to 65535. None when a side is
// outside 1 to kMaxCursorSide, `argb` is shorter than the picture, every alpha is 0, or the PNG
// cannot be made. Pure.
std::optional<proto::CursorImage> cursor_image_from_argb(std::span<const std::uint32_t> argb, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t hotspot_x,
                                                         std::uint32_t hotspot_y);

// An 8-bit RGBA PNG of width x height (`rgba` rows top to bottom, 4 bytes a pixel). Throws
// brimvale::Error when the sizes do not match or libpng fails.
Bytes encode_rgba_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Where the pointer is on the X screen, read on a connection of its own. One thread.
class PointerReader {
 public:
  // Throws brimvale::Error when the display cannot be opened.
  explicit PointerReader(const std::string& display);
  ~PointerReader();
  PointerReader(const PointerReader&) = delete;
  PointerReader& operator=(const PointerReader&) = delete;
  // Root-window coordinates; none when they cannot be read.
  std::optional<std::pair<std::int32_t, std::int32_t>> position();
  // Warps the pointer to where it is, so that the server shows it anew; failures are ignored.
  void nudge() noexcept;

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

}  // namespace brimvale::capture
