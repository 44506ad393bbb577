#pragma once
// The shared-memory X capture: one monitor of the X display (or the whole root) read with
// XShmGetImage on a capture thread of its own, a frame only when XDamage reports a change
// (without XDamage: a frame when the pixels differ from the last ones). Built by the
// selectors only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "brimvale/capture/capture.hpp"
#include "brimvale/capture/select.hpp"

namespace brimvale::capture {

class FrameQueue;

inline constexpr std::size_t kDdaQueueCapacity = 4;
inline constexpr std::chrono::milliseconds kDdaNextFrameWait{250};
inline constexpr std::chrono::milliseconds kDdaAcquireWait{500};
inline constexpr std::chrono::milliseconds kDdaReacquirePause{200};
// How often the pixels are compared when the server has no XDamage.
inline constexpr std::chrono::milliseconds kDdaPollInterval{33};
inline constexpr std::uint32_t kMaxReacquireAttempts = 5;
// How long a fresh segment's first fill waits for the first frame to be dealt with.
inline constexpr std::chrono::milliseconds kDdaFirstFillWait{1000};

class DdaCapture final : public Capture {
 public:
  DdaCapture(const CaptureContext& context, std::optional<std::string> monitor_id);
  ~DdaCapture() override;

  // Opens the X connection here, so an unreachable display fails `start` itself.
  void start() override;
  CapturedFrame next_frame() override;
  void stop() override;

 private:
  std::string display_;
  std::optional<std::string> monitor_id_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<FrameQueue> queue_;
  std::thread thread_;
  bool started_ = false;
};

// The probe the selectors run: whether MIT-SHM capture of the display works. Never throws.
std::optional<DdaProbeError> probe_dda(const CaptureContext& context);

}  // namespace brimvale::capture
