#pragma once
// `debug --headless-smoke`: a development check that the service's own capture and encode
// pipeline works in this process with no capture agent and no logged-on user. A worker thread
// ("g2.2a-smoke") opens the indirect display's shared section and an H.264 encoder and encodes
// every frame until the run time is over; the driver (the calling thread) then reports and
// decides once it has joined the worker (or let it go, logged, when it overran its bound).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brimvale/capture/select.hpp"
#include "win/media/media_module.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::host_service::win {

inline constexpr std::uint32_t kSmokeFps = 60;
inline constexpr std::uint32_t kSmokeBitrateKbps = 8000;
// After the stop, the worker is given this long to finish its last frame and flush.
inline constexpr std::chrono::milliseconds kSmokeGrace{500};
// After the grace, the longest the driver waits to join the worker before letting it go with
// WARN "smoke worker didn't exit in 2s; abandoning".
inline constexpr std::chrono::milliseconds kSmokeJoinBound{2000};

// What driver and worker share; each field reachable from both threads.
struct SmokeStats {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> keyframes{0};
  std::mutex mutex;  // guards the three below, held only to store or copy
  std::string backend = "(not yet probed)";
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> error;
};

struct HeadlessSmokeOptions {
  // The shared section's capture (its start hook places the indirect display).
  capture::CaptureContext capture;
  // The driver's waits: the run time, then kSmokeGrace. The machine's sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Encodes one frame; the encoder's own encode_bgra on the machine.
  std::function<std::vector<media::EncodedPacket>(media::H264Encoder&, std::span<const std::uint8_t>, std::size_t)>
      encode;
};

HeadlessSmokeOptions machine_headless_smoke_options(const platform::Host& host);

// The smoke run of `smoke_secs` seconds: returns when it passed, throws its verdict's error
// ("smoke setup failed before any frame: {}", the zero-frames text, or "spawn smoke worker").
// Logging must be set up by the caller.
void run_headless_smoke(std::uint64_t smoke_secs, const HeadlessSmokeOptions& options);

}  // namespace brimvale::host_service::win
