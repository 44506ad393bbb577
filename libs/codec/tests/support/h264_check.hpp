#pragma once
// Test helpers that look at H.264 output with FFmpeg's own decoder and NAL parsing.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace brimvale::codec::test {

// The nal_unit_type of each NAL unit in an Annex B byte stream, in order.
std::vector<int> nal_types(std::span<const std::uint8_t> packet);
// Whether the packet holds a coded slice of an IDR picture (NAL type 5).
bool has_idr_slice(std::span<const std::uint8_t> packet);

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool key_frame = false;
  bool intra = false;  // picture type I
  // Y, U, V samples of the top-left pixel.
  std::uint8_t y = 0, u = 0, v = 0;
  // The luma plane, row after row, width bytes each.
  std::vector<std::uint8_t> luma;
};

// FFmpeg's H.264 decoder, fed one packet at a time.
class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one packet; returns the pictures it released. Throws std::runtime_error when the
  // decoder refuses the packet.
  std::vector<DecodedPicture> decode(std::span<const std::uint8_t> packet);
  // Drains the pictures still held.
  std::vector<DecodedPicture> finish();

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

// A BGRA picture of one colour.
std::vector<std::uint8_t> solid_bgra(std::uint32_t width, std::uint32_t height, std::size_t stride, std::uint8_t b,
                                     std::uint8_t g, std::uint8_t r);

}  // namespace brimvale::codec::test
