#pragma once
// The moving test pattern of the end-to-end run, and what a viewer reads back from it.
//
// A picture of width x height holds two bands:
//   - the stamp band (the top eighth): kStampCells cells side by side, each all white (a 1 bit)
//     or all black (a 0 bit), carrying the frame number: 16 bits, most significant first, then
//     the complement of its low 8 bits, so that a picture torn or blurred by the codec reads as
//     no stamp rather than as a wrong number;
//   - the bar band (the rest): eight colour bars that move right by width / 64 pixels per frame
//     and wrap around.
// The cells and bars are big enough to come through H.264 at any usual quality, and positions
// are kept relative to the picture so a scaled picture still reads.
//
// PatternPainter draws frame after frame on an X display's root window, one frame per request
// (a pixmap copied in one go), so a capture sees either the old or the new frame, never half of
// each; it remembers when each frame was on screen. Its members are safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::testing::e2e {

inline constexpr int kStampCells = 24;
inline constexpr int kBarCount = 8;

// 0xRRGGBB of the pattern's pixel (x, y) in frame `frame` of a width x height picture.
std::uint32_t pattern_rgb(std::uint32_t frame, int x, int y, int width, int height);

// An RGB picture, 3 bytes a pixel, rows without padding.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint32_t rgb(int x, int y) const;
};

// The frame number stamped into `picture`, none when the stamp does not read (torn, not a
// pattern, check bits wrong).
std::optional<std::uint32_t> read_stamp(const RgbPicture& picture);

// How `picture` compares with frame `frame` of the pattern: at the centre of each stamp cell
// and at three heights in the middle of each bar (away from every edge, so scaling and chroma
// subsampling do not matter), the largest difference of one colour channel.
struct PatternMatch {
  int points = 0;          // points compared
  int worst_channel = 0;   // the largest channel difference seen (0..255)
  int mismatches = 0;      // points whose difference exceeds the tolerance
};
PatternMatch compare_with_pattern(const RgbPicture& picture, std::uint32_t frame, int tolerance);

class PatternPainter {
 public:
  // Opens `display` and starts painting `fps` frames a second from frame 0 on the root window,
  // sized to the root. Throws std::runtime_error when the display does not open.
  PatternPainter(const std::string& display, int fps);
  // Stops painting and closes the display.
  ~PatternPainter();
  PatternPainter(const PatternPainter&) = delete;
  PatternPainter& operator=(const PatternPainter&) = delete;

  // When frame `frame` was on screen (the server had drawn it), none when it never was or has
  // long been overwritten by a later frame with the same low 16 bits.
  std::optional<std::chrono::steady_clock::time_point> shown_at(std::uint32_t frame) const;
  // Frames shown so far.
  std::uint32_t frames_shown() const { return shown_.load(); }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  void run();

  struct XState;
  std::unique_ptr<XState> x_;
  int width_ = 0;
  int height_ = 0;
  std::chrono::nanoseconds period_;
  std::vector<std::atomic<std::int64_t>> shown_at_ns_;  // by frame & 0xFFFF; 0 when not shown
  std::atomic<std::uint32_t> shown_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brimvale::testing::e2e
