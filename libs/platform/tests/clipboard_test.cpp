#include "brimvale/platform/clipboard.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <random>
#include <string>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/png_image.hpp"
#include "brimvale/testing/eventually.hpp"
#include "brimvale/testing/png_samples.hpp"
#include "brimvale/testing/xclip_user.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "brimvale/xlib/x_errors.hpp"

// X last: its macros clash with names in other headers.
#include <X11/Xlib.h>

namespace brimvale::platform {
namespace {

using brimvale::testing::PngKind;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

class X11Clipboard : public ::testing::Test {
 protected:
  brimvale::testing::Xvfb server_;
  brimvale::testing::XclipUser user_{server_.name()};
  Clipboard clipboard_{server_.name()};
};

struct FormatCase {
  ClipboardFormat format;
  const char* target;
  Bytes bytes;
};

std::vector<FormatCase> format_cases() {
  return {
      {ClipboardFormat::Text, "UTF8_STRING", bytes_of("grüße \xF0\x9F\x98\x80 line\r\nnext")},
      {ClipboardFormat::UriList, "text/uri-list", bytes_of("file:///tmp/a%20b\r\n")},
      {ClipboardFormat::Png, "image/png", noise(1000, 1)},
      // Larger than one property: both sides go through INCR.
      {ClipboardFormat::Png, "image/png", noise(12 * 1024 * 1024, 2)},
  };
}

TEST_F(X11Clipboard, EachFormatCrossesBothWays) {
  for (const auto& c : format_cases()) {
    SCOPED_TRACE(std::string(c.target) + " of " + std::to_string(c.bytes.size()) + " bytes");
    clipboard_.set(c.format, c.bytes);
    EXPECT_EQ(user_.paste(c.target), c.bytes);
    // The owner keeps serving after the set: a second paste gets the same.
    EXPECT_EQ(user_.paste(c.target), c.bytes);
    EXPECT_EQ(clipboard_.read(c.format), c.bytes);
    const auto offered = clipboard_.offered_targets();
    ASSERT_EQ(offered.size(), 2u);  // TARGETS and the format
    EXPECT_EQ(offered[1], clipboard_.target_atom(c.format));

    auto other = c.bytes;
    other.back() ^= 0x5A;
    user_.copy(c.target, other);
    EXPECT_EQ(clipboard_.read(c.format), other);
  }
}

TEST_F(X11Clipboard, NothingWhenNoOwnerOrTheFormatIsNotOffered) {
  EXPECT_EQ(clipboard_.read(ClipboardFormat::Text), std::nullopt);
  EXPECT_TRUE(clipboard_.offered_targets().empty());
  user_.copy_text("only text");
  EXPECT_EQ(clipboard_.read(ClipboardFormat::UriList), std::nullopt);
  EXPECT_EQ(clipboard_.read_image(), std::nullopt);
  EXPECT_EQ(clipboard_.read(ClipboardFormat::Text), bytes_of("only text"));
  user_.drop();
  EXPECT_EQ(clipboard_.read(ClipboardFormat::Text), std::nullopt);
}

TEST_F(X11Clipboard, TheCounterMovesWithEveryOwnerChangeAndReadsFollowIt) {
  const auto start = clipboard_.change_count();
  user_.copy_text("A");
  EXPECT_EQ(clipboard_.read(ClipboardFormat::Text), bytes_of("A"));
  const auto after_a = clipboard_.change_count();
  EXPECT_GT(after_a, start);
  // Reading changes nothing.
  EXPECT_EQ(clipboard_.read(ClipboardFormat::Text), bytes_of("A"));
  EXPECT_EQ(clipboard_.change_count(), after_a);
  // The same text copied again is a change, and a read after it asks the new owner.
  user_.copy_text("B");
  EXPECT_GT(clipboard_.change_count(), after_a);
  EXPECT_EQ(clipboard_.read(ClipboardFormat::Text), bytes_of("B"));
  clipboard_.set(ClipboardFormat::Text, bytes_of("ours"));
  EXPECT_EQ(clipboard_.read(ClipboardFormat::Text), bytes_of("ours"));
  user_.drop();  // not the owner any more: nothing changes
  EXPECT_EQ(clipboard_.read(ClipboardFormat::Text), bytes_of("ours"));
}

// A poller's reads: an unchanged clipboard is answered without asking the server (shown with
// the server stopped), our own set counts at once, another program's copy by a later read.
TEST_F(X11Clipboard, ReadsAsReceivedAskTheServerOnlyAfterAChange) {
  Clipboard polled{server_.name(), ClipboardFreshness::AsReceived};
  user_.copy_text("A");
  ASSERT_TRUE(brimvale::testing::eventually([&] { return polled.read(ClipboardFormat::Text) == bytes_of("A"); }));
  polled.set(ClipboardFormat::Text, bytes_of("ours"));
  EXPECT_EQ(polled.read(ClipboardFormat::Text), bytes_of("ours"));

  ASSERT_EQ(::kill(server_.pid(), SIGSTOP), 0);
  auto read = std::async(std::launch::async, [&] { return polled.read(ClipboardFormat::Text); });
  const bool answered = read.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  ::kill(server_.pid(), SIGCONT);
  EXPECT_TRUE(answered) << "the read waited for the stopped server";
  EXPECT_EQ(read.get(), bytes_of("ours"));

  user_.copy_text("B");
  EXPECT_TRUE(brimvale::testing::eventually([&] { return polled.read(ClipboardFormat::Text) == bytes_of("B"); }));
}

TEST_F(X11Clipboard, AnOwnerThatNeverAnswersFailsTheReadButNotTheNextFormat) {
  brimvale::testing::UnansweringOwner owner(server_.name(), "still text");
  try {
    clipboard_.read(ClipboardFormat::UriList);
    ADD_FAILURE() << "the read did not fail";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "clipboard: convert selection: the owner did not answer within 2000 ms");
  }
  EXPECT_EQ(clipboard_.read(ClipboardFormat::Text), bytes_of("still text"));
  // A failed read is not remembered: the next one asks the owner again, and fails again.
  EXPECT_THROW(clipboard_.read(ClipboardFormat::UriList), Error);
}

TEST_F(X11Clipboard, ARequestorThatStopsTakingPiecesDoesNotHoldUpOthers) {
  const auto big = noise(3 * 1024 * 1024, 5);
  clipboard_.set(ClipboardFormat::Png, big);
  // A client that asks for the large offer and never takes a piece of it.
  Display* stuck = xlib::open_display(server_.name());
  ASSERT_NE(stuck, nullptr);
  const Window window = XCreateSimpleWindow(stuck, DefaultRootWindow(stuck), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(stuck, XInternAtom(stuck, "CLIPBOARD", False), XInternAtom(stuck, "image/png", False),
                    XInternAtom(stuck, "STUCK", False), window, CurrentTime);
  XEvent event;
  do {
    XNextEvent(stuck, &event);
  } while (event.type != SelectionNotify);
  EXPECT_NE(event.xselection.property, 0u);  // the transfer began (INCR) and is left hanging
  EXPECT_EQ(user_.paste("image/png"), big);
  EXPECT_EQ(clipboard_.read(ClipboardFormat::Png), big);
  XCloseDisplay(stuck);
}

TEST(X11ClipboardWithoutDisplay, EveryCallFails) {
  Clipboard none(std::nullopt);
  EXPECT_THROW(none.read(ClipboardFormat::Text), Error);
  EXPECT_THROW(none.set(ClipboardFormat::Text, bytes_of("x")), Error);
  EXPECT_THROW(none.change_count(), Error);
  brimvale::testing::Xvfb server;
  const auto name = server.name();
  server.stop_and_hold_name();
  Clipboard gone(name);
  try {
    gone.read_image();
    ADD_FAILURE() << "the read did not fail";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "clipboard: cannot open X display " + name);
  }
}

TEST_F(X11Clipboard, ImagesCrossBothWaysAsPng) {
  // About 12 MiB of pixels that do not compress, so the PNG is about as large.
  const std::uint32_t side = 1776;
  const auto pixels = noise(std::size_t{side} * side * 4, 3);
  clipboard_.set_image(side, side, pixels);
  const auto pasted = user_.paste("image/png");
  ASSERT_TRUE(pasted);
  EXPECT_GT(pasted->size(), 12u * 1024 * 1024);
  EXPECT_EQ(decode_png_rgba(*pasted), (RgbaImage{side, side, pixels}));

  const auto theirs = noise(std::size_t{side} * side * 4, 4);
  user_.copy("image/png", encode_rgba_png(side, side, theirs));
  EXPECT_EQ(clipboard_.read_image(), (RgbaImage{side, side, theirs}));
}

// ---- PNG ----

std::uint32_t half_transparent(std::uint32_t x, std::uint32_t y) { return x == 0 && y == 0 ? 0x10203080u : 0xA0B0C0FFu; }

TEST(PngImage, DecodesEveryColourTypeTheProtocolTakes) {
  struct Case {
    PngKind kind;
    std::uint32_t first;  // the first pixel as decoded, 0xRRGGBBAA
  };
  const Case cases[] = {
      {PngKind::Rgba, 0x10203080u},
      {PngKind::Rgb, 0x102030FFu},
      {PngKind::Palette, 0x10203080u},  // the transparency chunk becomes alpha
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const auto image = decode_png_rgba(brimvale::testing::make_png(3, 2, c.kind, half_transparent));
    ASSERT_EQ(image.width, 3u);
    ASSERT_EQ(image.height, 2u);
    ASSERT_EQ(image.rgba.size(), 24u);
    EXPECT_EQ(image.rgba[0], c.first >> 24);
    EXPECT_EQ(image.rgba[1], (c.first >> 16) & 0xFF);
    EXPECT_EQ(image.rgba[2], (c.first >> 8) & 0xFF);
    EXPECT_EQ(image.rgba[3], c.first & 0xFF);
    EXPECT_EQ(image.rgba[23], 0xFF);
  }
}

std::string decode_error(const Bytes& png, PngDecodeOptions options = {}) {
  try {
    decode_png_rgba(png, options);
  } catch (const std::exception& e) {
    return describe(e);
  }
  return "no error";
}

// The signature, a header chunk and the start of the pixel data: enough for the header read.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  auto crc = [](const Bytes& data, std::size_t from) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = from; i < data.size(); ++i) {
      c ^= data[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  auto be32 = [](Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  be32(out, 13);
  const auto ihdr = out.size();
  out.insert(out.end(), {'I', 'H', 'D', 'R'});
  be32(out, width);
  be32(out, height);
  out.insert(out.end(), {8, 0, 0, 0, 0});
  be32(out, crc(out, ihdr));
  be32(out, 0);
  const auto idat = out.size();
  out.insert(out.end(), {'I', 'D', 'A', 'T'});
  be32(out, crc(out, idat));
  return out;
}

TEST(PngImage, RefusalsCarryTheirTexts) {
  const auto grey = brimvale::testing::make_png(2, 2, PngKind::Grey, half_transparent);
  const auto grey_alpha = brimvale::testing::make_png(2, 2, PngKind::GreyAlpha, half_transparent);
  EXPECT_EQ(decode_error(grey), "unsupported PNG color type after expand: Grayscale");
  EXPECT_EQ(decode_error(grey_alpha), "unsupported PNG color type after expand: GrayscaleAlpha");
  EXPECT_EQ(decode_error(grey, {.grey_to_rgb = true}), "no error");
  EXPECT_EQ(decode_error(bytes_of("GIF89a not a png")).rfind("png read_info: ", 0), 0u);
  EXPECT_EQ(decode_error(png_header_only(16385, 1)), "png read_info: image too large (16385x1)");
  EXPECT_EQ(decode_error(png_header_only(1, 16385)), "png read_info: image too large (1x16385)");
  EXPECT_EQ(decode_error(png_header_only(8193, 8192)), "png read_info: image too large (8193x8192)");
  // At the limits the header passes, and the missing pixel data is what fails.
  EXPECT_EQ(decode_error(png_header_only(8192, 8192)).rfind("png next_frame: ", 0), 0u);
}

TEST(PngImage, EncodeChecksItsInputAndRoundTrips) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    std::string error;
  };
  const Case cases[] = {
      {2, 2, 15, "rgba length 15 != width*height*4 (2x2*4=16)"},
      {0, 5, 0, "refusing to encode a zero-dimension image (0x5)"},
  };
  for (const auto& c : cases) {
    try {
      encode_rgba_png(c.width, c.height, Bytes(c.bytes));
      ADD_FAILURE() << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.error);
    }
  }
  const auto pixels = noise(5 * 3 * 4, 9);
  EXPECT_EQ(decode_png_rgba(encode_rgba_png(5, 3, pixels)), (RgbaImage{5, 3, pixels}));
}

}  // namespace
}  // namespace brimvale::platform
