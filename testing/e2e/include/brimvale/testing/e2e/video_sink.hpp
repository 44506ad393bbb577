#pragma once
// What a viewer does with the host's H.264 stream: decodes each packet to an RGB picture and,
// when asked, copies the packets unchanged into an MP4 file (a remux: no re-encoding).
// Used by one thread at a time. FFmpeg stays inside the .cpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "brimvale/testing/e2e/test_pattern.hpp"

namespace brimvale::testing::e2e {

class VideoSink {
 public:
  // `mp4`: where the stream is written, none for no file. Throws std::runtime_error when the
  // decoder cannot be opened.
  explicit VideoSink(std::optional<std::filesystem::path> mp4);
  // Finishes the file (its index is written here) when one was started.
  ~VideoSink();
  VideoSink(const VideoSink&) = delete;
  VideoSink& operator=(const VideoSink&) = delete;

  // Takes one packet (Annex B byte stream) with its time stamp in microseconds. Packets before
  // the first keyframe are dropped, as a viewer joining late would. Returns the picture the
  // decoder gave for it, none when it gave none. Throws std::runtime_error on a packet the
  // decoder refuses or when the file cannot be written.
  std::optional<RgbPicture> push(std::span<const std::uint8_t> packet, std::uint64_t pts_us, bool keyframe);

  // Ends the file (the destructor does it too); later packets are still decoded but no longer
  // written. Throws when the file cannot be finished.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What an MP4 file holds, read back through the demuxer: its first video stream's size and
// packets. Throws std::runtime_error when the file does not open as MP4 or has no video.
struct Mp4Summary {
  int width = 0;
  int height = 0;
  std::size_t packets = 0;
  std::size_t keyframes = 0;
};
Mp4Summary probe_mp4(const std::filesystem::path& path);

// Writes an 8-bit RGB PNG. Throws std::runtime_error when the file cannot be written.
void write_png(const RgbPicture& picture, const std::filesystem::path& path);
// Reads a PNG back as 8-bit RGB (any colour type libpng can convert). Throws on failure.
RgbPicture read_png(const std::filesystem::path& path);

}  // namespace brimvale::testing::e2e
