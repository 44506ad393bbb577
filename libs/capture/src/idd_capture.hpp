#pragma once
// The shared-section reader: frames that an indirect-display producer publishes in POSIX
// shared memory, announced through a named semaphore. Built by make_capture only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brimvale/capture/capture.hpp"
#include "brimvale/capture/select.hpp"

namespace brimvale::capture {

// The wait on the ready semaphore between two looks at the clock.
inline constexpr std::chrono::milliseconds kIddWaitStep{250};
// Without a first frame this long after start, next_frame gives up.
inline constexpr std::int64_t kIddFirstFrameLimitSecs = 30;
// Without a new frame this long after the last one, next_frame gives up.
inline constexpr std::int64_t kIddWedgedLimitSecs = 60;
// Without a frame this long, the reader counts itself stalled and reports it.
inline constexpr std::int64_t kIddStallAfterSecs = 10;
// A stall is reported again after this long.
inline constexpr std::int64_t kIddStallReportEverySecs = 120;

class IddCapture final : public Capture {
 public:
  // Opens the section and its semaphore and checks magic and version. nullptr when the
  // section does not exist; throws brimvale::Error when it exists but cannot be used.
  static std::unique_ptr<IddCapture> open(const CaptureContext& context);

  ~IddCapture() override;

  void start() override;
  CapturedFrame next_frame() override;
  void stop() override;

 private:
  IddCapture(const CaptureContext& context, const std::uint8_t* view, void* ready);

  std::uint32_t load32(std::size_t offset) const;
  std::uint64_t load64(std::size_t offset) const;
  void note_timeout(std::chrono::steady_clock::time_point now);

  const platform::Clock& clock_;
  std::string section_name_;
  std::function<void()> before_start_;
  const std::uint8_t* view_;
  void* ready_;  // sem_t*
  std::uint64_t last_sequence_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_frame_at_;
  std::chrono::steady_clock::time_point started_at_{};
  std::optional<std::chrono::steady_clock::time_point> last_stall_report_at_;
  bool stalled_ = false;
  bool started_ = false;
};

}  // namespace brimvale::capture
