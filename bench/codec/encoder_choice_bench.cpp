// The encoder's part of the first picture at 1080p: from a capture's request for an encoder to
// the first frame's packets, with every candidate tried on each open (as before the choice was
// settled ahead) beside opens after settle_encoder_candidates, in the same run. The settling
// itself is timed too: the agent pays it at start, while no viewer waits. The unsettled opens
// come first, as settling lasts for the rest of the process.
//
// Usage: encoder_choice_bench [opens each way, default 10]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "brimvale/codec/h264_encoder.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using Clock = std::chrono::steady_clock;
namespace codec = brimvale::codec;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 30;
constexpr std::uint32_t kBitrateKbps = 8000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return fmt::format("min {:6.1f}  median {:6.1f}  max {:6.1f} ms", ms.front(), ms[ms.size() / 2], ms.back());
}

// Open, then encode one grey frame; returns the time to its packets and the backend.
double first_packets_ms(const std::vector<std::uint8_t>& frame, std::string& backend) {
  const auto start = Clock::now();
  auto encoder = codec::open_h264_encoder(kWidth, kHeight, kFps, kBitrateKbps);
  (void)codec::encode_bgra(encoder, frame, kWidth * 4);
  const double ms = ms_since(start);
  backend = encoder.backend();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int opens = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  av_log_set_level(AV_LOG_QUIET);  // the failed trials' and libx264's own lines
  const std::vector<std::uint8_t> frame(static_cast<std::size_t>(kWidth) * kHeight * 4, 128);
  std::string backend;

  std::vector<double> every_candidate;
  for (int i = 0; i < opens; ++i) every_candidate.push_back(first_packets_ms(frame, backend));
  const std::string anchor_backend = backend;

  const auto settle_start = Clock::now();
  codec::settle_encoder_candidates();
  const double settle_ms = ms_since(settle_start);

  std::vector<double> settled;
  for (int i = 0; i < opens; ++i) settled.push_back(first_packets_ms(frame, backend));

  fmt::print("{}x{} at {} fps, {} kbps; {} opens each way\n", kWidth, kHeight, kFps, kBitrateKbps, opens);
  fmt::print("request to first packets, settled ahead:       {}  ({})\n", summary(settled), backend);
  fmt::print("request to first packets, every candidate:     {}  ({})\n", summary(every_candidate), anchor_backend);
  fmt::print("settling, paid once at agent start:            {:6.1f} ms\n", settle_ms);
  return 0;
}
