#include "brimvale/testing/e2e/test_pattern.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

namespace brimvale::testing::e2e {
namespace {

constexpr std::array<std::uint32_t, kBarCount> kBarColours = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                                              0xFF00FF, 0xFF0000, 0x0000FF, 0x202020};
constexpr std::uint32_t kStampSlots = 1u << 16;

int stamp_band_height(int height) { return std::max(1, height / 8); }
// Left edge of stamp cell `i` (i == kStampCells gives the right end).
int cell_edge(int i, int width) { return i * width / kStampCells; }
// Left edge of bar `i` measured from the bars' moving origin.
int bar_edge(int i, int width) { return (i * width + kBarCount - 1) / kBarCount; }
int bar_offset(std::uint32_t frame, int width) {
  const int step = std::max(1, width / 64);
  return static_cast<int>((std::uint64_t{frame} * static_cast<std::uint64_t>(step)) % static_cast<std::uint64_t>(width));
}

std::uint32_t stamp_bits(std::uint32_t frame) {
  const std::uint32_t n = frame & 0xFFFF;
  return (n << 8) | (~n & 0xFF);
}
bool stamp_bit(std::uint32_t bits, int cell) { return (bits >> (kStampCells - 1 - cell)) & 1u; }

int channel_diff(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift : {16, 8, 0}) {
    worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
  }
  return worst;
}

}  // namespace

std::uint32_t pattern_rgb(std::uint32_t frame, int x, int y, int width, int height) {
  if (y < stamp_band_height(height)) {
    const int cell = std::min(kStampCells - 1, x * kStampCells / width);
    return stamp_bit(stamp_bits(frame), cell) ? 0xFFFFFF : 0x000000;
  }
  const int u = ((x - bar_offset(frame, width)) % width + width) % width;
  int bar = kBarCount - 1;
  while (bar > 0 && u < bar_edge(bar, width)) --bar;
  return kBarColours[static_cast<std::size_t>(bar)];
}

std::uint32_t RgbPicture::rgb(int x, int y) const {
  const auto* p = pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

std::optional<std::uint32_t> read_stamp(const RgbPicture& picture) {
  if (picture.width < kStampCells || picture.height < 8) return std::nullopt;
  const int y = stamp_band_height(picture.height) / 2;
  std::uint32_t bits = 0;
  for (int cell = 0; cell < kStampCells; ++cell) {
    const int x = (cell_edge(cell, picture.width) + cell_edge(cell + 1, picture.width)) / 2;
    const std::uint32_t c = picture.rgb(x, y);
    const int luma = (static_cast<int>((c >> 16) & 0xFF) + static_cast<int>((c >> 8) & 0xFF) + static_cast<int>(c & 0xFF)) / 3;
    // A cell between the two levels is not a stamp: the picture is torn or blurred there.
    if (luma > 80 && luma < 176) return std::nullopt;
    bits = (bits << 1) | (luma >= 176 ? 1u : 0u);
  }
  const std::uint32_t n = bits >> 8;
  if ((bits & 0xFF) != (~n & 0xFF)) return std::nullopt;
  return n;
}

PatternMatch compare_with_pattern(const RgbPicture& picture, std::uint32_t frame, int tolerance) {
  PatternMatch match;
  const int w = picture.width;
  const int h = picture.height;
  auto check = [&](int x, int y) {
    // Where (x, y) of this picture falls on the pattern is the same relative place.
    const std::uint32_t expected = pattern_rgb(frame, x, y, w, h);
    const int diff = channel_diff(picture.rgb(x, y), expected);
    ++match.points;
    match.worst_channel = std::max(match.worst_channel, diff);
    if (diff > tolerance) ++match.mismatches;
  };
  if (w < kStampCells || h < 8) return match;
  const int stamp_y = stamp_band_height(h) / 2;
  for (int cell = 0; cell < kStampCells; ++cell) check((cell_edge(cell, w) + cell_edge(cell + 1, w)) / 2, stamp_y);
  const int band_top = stamp_band_height(h);
  const int offset = bar_offset(frame, w);
  for (int bar = 0; bar < kBarCount; ++bar) {
    const int u = (bar_edge(bar, w) + bar_edge(bar + 1, w)) / 2;
    const int x = (u + offset) % w;
    for (int part = 1; part <= 3; ++part) check(x, band_top + (h - band_top) * part / 4);
  }
  return match;
}

struct PatternPainter::XState {
  Display* display = nullptr;
  Window root = 0;
  Pixmap pixmap = 0;
  GC gc = nullptr;
};

PatternPainter::PatternPainter(const std::string& display, int fps)
    : x_(std::make_unique<XState>()),
      period_(std::chrono::nanoseconds(1'000'000'000LL / std::max(1, fps))),
      shown_at_ns_(kStampSlots) {
  x_->display = XOpenDisplay(display.c_str());
  if (x_->display == nullptr) throw std::runtime_error("pattern painter: cannot open display " + display);
  const int screen = DefaultScreen(x_->display);
  x_->root = RootWindow(x_->display, screen);
  width_ = DisplayWidth(x_->display, screen);
  height_ = DisplayHeight(x_->display, screen);
  x_->pixmap = XCreatePixmap(x_->display, x_->root, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                             static_cast<unsigned>(DefaultDepth(x_->display, screen)));
  x_->gc = XCreateGC(x_->display, x_->pixmap, 0, nullptr);
  thread_ = std::thread([this] { run(); });
}

PatternPainter::~PatternPainter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  XFreeGC(x_->display, x_->gc);
  XFreePixmap(x_->display, x_->pixmap);
  XCloseDisplay(x_->display);
}

std::optional<std::chrono::steady_clock::time_point> PatternPainter::shown_at(std::uint32_t frame) const {
  if (frame >= shown_.load()) return std::nullopt;
  const std::int64_t ns = shown_at_ns_[frame % kStampSlots].load();
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

void PatternPainter::run() {
  Display* d = x_->display;
  auto fill = [&](int x, int y, int w, int h, std::uint32_t rgb) {
    if (w <= 0 || h <= 0) return;
    XSetForeground(d, x_->gc, rgb);  // a 24-bit TrueColor visual: the pixel is 0xRRGGBB
    XFillRectangle(d, x_->pixmap, x_->gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  };
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t frame = 0; !stop_.load(); ++frame) {
    const int band = stamp_band_height(height_);
    const std::uint32_t bits = stamp_bits(frame);
    for (int cell = 0; cell < kStampCells; ++cell) {
      fill(cell_edge(cell, width_), 0, cell_edge(cell + 1, width_) - cell_edge(cell, width_), band,
           stamp_bit(bits, cell) ? 0xFFFFFF : 0x000000);
    }
    const int offset = bar_offset(frame, width_);
    for (int bar = 0; bar < kBarCount; ++bar) {
      // The bar covers [from, to) of the moving origin; on screen it may wrap past the right edge.
      const int from = (bar_edge(bar, width_) + offset) % width_;
      const int length = bar_edge(bar + 1, width_) - bar_edge(bar, width_);
      const int first = std::min(length, width_ - from);
      fill(from, band, first, height_ - band, kBarColours[static_cast<std::size_t>(bar)]);
      fill(0, band, length - first, height_ - band, kBarColours[static_cast<std::size_t>(bar)]);
    }
    XCopyArea(d, x_->pixmap, x_->root, x_->gc, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0, 0);
    XSync(d, False);
    const auto now = std::chrono::steady_clock::now();
    shown_at_ns_[frame % kStampSlots].store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    shown_.store(frame + 1);
    next += period_;
    if (next < now) next = now;  // a late frame starts the beat anew rather than bursting
    std::this_thread::sleep_until(next);
  }
}

}  // namespace brimvale::testing::e2e
