#pragma once
// The plain X capture: the whole root window read with XGetImage about every 33 ms on a
// capture thread of its own, the pointer drawn in while show-host-cursor is set. Built by
// the selectors and make_bitblt_capture only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "brimvale/capture/capture.hpp"
#include "brimvale/capture/select.hpp"

namespace brimvale::capture {

class FrameQueue;

inline constexpr std::size_t kBitBltQueueCapacity = 2;
inline constexpr std::chrono::milliseconds kBitBltNextFrameWait{5000};
inline constexpr std::chrono::milliseconds kBitBltFrameInterval{33};
inline constexpr std::chrono::milliseconds kBitBltFailurePause{200};

class BitBltCapture final : public Capture {
 public:
  explicit BitBltCapture(const CaptureContext& context);
  ~BitBltCapture() override;

  // Opens the X connection here, so an unreachable display fails `start` itself.
  void start() override;
  CapturedFrame next_frame() override;
  void stop() override;

 private:
  std::string display_;
  const std::atomic<bool>* show_host_cursor_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<FrameQueue> queue_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace brimvale::capture
