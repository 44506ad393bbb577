// The cursor probe: names classify into the standard shapes, a custom picture round-trips
// through PNG with its alpha, and on a private Xvfb the cursor a client shows is what the
// probe reports.

#include "brimvale/capture/cursor_probe.hpp"

#include <png.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brimvale/testing/xvfb.hpp"

// X last: its macros clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
// X.h's size-query class name would hide the shared shape type.
#undef CursorShape

namespace brimvale::capture {
namespace {

using proto::CursorShape;
using brimvale::testing::XClient;
using brimvale::testing::Xvfb;

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// libpng's own reader: what a viewer would see.
DecodedPng decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  DecodedPng out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  return out;
}

TEST(CursorProbe, NamesClassifyIntoTheStandardShapes) {
  const struct {
    const char* name;
    std::optional<CursorShape> shape;
  } cases[] = {
      {"left_ptr", CursorShape::Default},   {"default", CursorShape::Default},
      {"xterm", CursorShape::Text},         {"text", CursorShape::Text},
      {"hand2", CursorShape::Pointer},      {"pointer", CursorShape::Pointer},
      {"watch", CursorShape::Wait},         {"left_ptr_watch", CursorShape::Progress},
      {"progress", CursorShape::Progress},  {"crosshair", CursorShape::Crosshair},
      {"fleur", CursorShape::Move},         {"not-allowed", CursorShape::NotAllowed},
      {"question_arrow", CursorShape::Help}, {"sb_v_double_arrow", CursorShape::ResizeNS},
      {"ew-resize", CursorShape::ResizeEW}, {"nesw-resize", CursorShape::ResizeNESW},
      {"size_fdiag", CursorShape::ResizeNWSE},
      // Outside the table, or no name at all: no standard shape.
      {"up_arrow", std::nullopt},           {"", std::nullopt},
      {"Left_Ptr", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_of_cursor_name(c.name), c.shape) << c.name;
  // Every shape but hidden has exactly one row.
  for (int s = 0; s < static_cast<int>(CursorShape::Hidden); ++s) {
    int rows = 0;
    for (const auto& row : kSystemCursorTable) rows += row.shape == static_cast<CursorShape>(s) ? 1 : 0;
    EXPECT_EQ(rows, 1) << s;
  }
}

TEST(CursorProbe, CustomPictureRoundTripsThroughPngWithItsAlpha) {
  // Premultiplied ARGB: opaque orange, half-transparent white, transparent, opaque blue.
  const std::vector<std::uint32_t> argb = {0xFFFF8000, 0x80808080, 0x00000000, 0xFF0000FF, 0xFF102030, 0x00000000};
  const auto image = cursor_image_from_argb(argb, 3, 2, 70000, 1);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->hotspot_x, 65535);
  EXPECT_EQ(image->hotspot_y, 1);
  const DecodedPng png = decode_png(image->png);
  EXPECT_EQ(png.width, 3u);
  EXPECT_EQ(png.height, 2u);
  EXPECT_EQ(png.rgba, (std::vector<std::uint8_t>{0xFF, 0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0,  //
                                                 0x00, 0x00, 0xFF, 0xFF, 0x10, 0x20, 0x30, 0xFF, 0, 0, 0, 0}));

  // Pictures that do not qualify.
  const std::vector<std::uint32_t> no_alpha(4, 0x00FFFFFF);
  EXPECT_FALSE(cursor_image_from_argb(no_alpha, 2, 2, 0, 0));
  EXPECT_FALSE(cursor_image_from_argb(argb, 0, 2, 0, 0));
  EXPECT_FALSE(cursor_image_from_argb(argb, 3, 3, 0, 0));  // fewer pixels than the size
  const std::vector<std::uint32_t> wide(257, 0xFF000000);
  EXPECT_FALSE(cursor_image_from_argb(wide, 257, 1, 0, 0));
  const std::vector<std::uint32_t> widest(256, 0xFF000000);
  EXPECT_TRUE(cursor_image_from_argb(widest, 256, 1, 0, 0));
}

// A client of the test's Xvfb that shows cursors on the root window (the pointer is over it).
class CursorShow {
 public:
  explicit CursorShow(const std::string& display) : client_(display) {}

  void named(unsigned int font_shape, const char* name) {
    Display* d = client_.get();
    const Cursor cursor = XCreateFontCursor(d, font_shape);
    XFixesSetCursorName(d, cursor, name);
    show(cursor);
  }

  // An unnamed 32 x 32 ARGB cursor: a square of `argb` (premultiplied) on transparency.
  void picture(std::uint32_t argb, int hot_x, int hot_y) {
    Display* d = client_.get();
    const Window root = DefaultRootWindow(d);
    const Pixmap pixmap = XCreatePixmap(d, root, 32, 32, 32);
    XRenderPictFormat* format = XRenderFindStandardFormat(d, PictStandardARGB32);
    const Picture picture = XRenderCreatePicture(d, pixmap, format, 0, nullptr);
    XRenderColor clear{0, 0, 0, 0};
    XRenderFillRectangle(d, PictOpSrc, picture, &clear, 0, 0, 32, 32);
    const auto channel = [](std::uint32_t v) { return static_cast<unsigned short>(v * 0x101); };
    XRenderColor colour{channel((argb >> 16) & 0xFF), channel((argb >> 8) & 0xFF), channel(argb & 0xFF),
                        channel(argb >> 24)};
    XRenderFillRectangle(d, PictOpSrc, picture, &colour, 8, 8, 16, 16);
    const Cursor cursor = XRenderCreateCursor(d, picture, static_cast<unsigned>(hot_x), static_cast<unsigned>(hot_y));
    XRenderFreePicture(d, picture);
    XFreePixmap(d, pixmap);
    show(cursor);
  }

 private:
  void show(Cursor cursor) {
    Display* d = client_.get();
    XDefineCursor(d, DefaultRootWindow(d), cursor);
    XFreeCursor(d, cursor);
    XSync(d, False);
  }

  XClient client_;
};

TEST(CursorProbe, ReportsTheCursorTheServerShows) {
  Xvfb xvfb(320, 240);
  CursorShow show(xvfb.name());
  auto probe = init_cursor_probe(xvfb.name());

  show.named(XC_left_ptr, "left_ptr");
  EXPECT_EQ(probe->current_shape(), CursorShape::Default);
  EXPECT_FALSE(probe->current_image());

  show.named(XC_xterm, "xterm");
  EXPECT_EQ(probe->current_shape(), CursorShape::Text);
  EXPECT_FALSE(probe->current_image());

  // An application's own coloured cursor: default shape, and its picture with its hotspot.
  show.picture(0xFF20C040, 5, 7);
  EXPECT_EQ(probe->current_shape(), CursorShape::Default);
  const auto image = probe->current_image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->hotspot_x, 5);
  EXPECT_EQ(image->hotspot_y, 7);
  const DecodedPng png = decode_png(image->png);
  ASSERT_EQ(png.width, 32u);
  ASSERT_EQ(png.height, 32u);
  const auto pixel = [&](int x, int y) {
    const auto* p = &png.rgba[(static_cast<std::size_t>(y) * 32 + static_cast<std::size_t>(x)) * 4];
    return std::vector<std::uint8_t>(p, p + 4);
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(10, 10), (std::vector<std::uint8_t>{0x20, 0xC0, 0x40, 0xFF}));

  // Named cursors outside the table are custom pictures too (the font's glyphs have alpha).
  show.named(XC_sb_up_arrow, "up_arrow");
  EXPECT_EQ(probe->current_shape(), CursorShape::Default);
  EXPECT_TRUE(probe->current_image());

  show.named(XC_left_ptr, "left_ptr");
  EXPECT_EQ(probe->current_shape(), CursorShape::Default);
  EXPECT_FALSE(probe->current_image());
}

TEST(CursorProbe, NoDisplayFallsBackToDefaultOnly) {
  auto probe = init_cursor_probe(":nonexistent");
  EXPECT_EQ(probe->current_shape(), CursorShape::Default);
  EXPECT_FALSE(probe->current_image());
}

TEST(CursorProbe, PointerPositionFollowsTheServer) {
  Xvfb xvfb(320, 240);
  XClient client(xvfb.name());
  PointerReader reader(xvfb.name());
  client.warp_pointer(17, 201);
  EXPECT_EQ(reader.position(), (std::pair<std::int32_t, std::int32_t>(17, 201)));
}

}  // namespace
}  // namespace brimvale::capture
