#pragma once
// The shared-section reader: frames that an indirect-display producer publishes in POSIX
// shared memory, announced through a named semaphore. Built by make_capture only.
// The semaphore is the C library's named semaphore object (/dev/shm/sem.<name>), opened and
// checked like the section and mapped by the reader itself, so that what was checked is what
// is waited on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/unique_fd.hpp"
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
  // section does not exist, and also (with a WARN) when the section or the semaphore could
  // have been made or changed by another account (owned by neither root nor this process's
  // account, or writable by group or others); throws brimvale::Error when it exists but
  // cannot be used.
  static std::unique_ptr<IddCapture> open(const CaptureContext& context);

  ~IddCapture() override;

  void start() override;
  CapturedFrame next_frame() override;
  void stop() override;

 private:
  IddCapture(const CaptureContext& context, UniqueFd section, UniqueFd ready_file, void* ready);

  // Reads exactly `length` bytes at `offset` of the section; throws brimvale::Error "IDD
  // section <name> shrank under the reader: N of M bytes readable (<what>)" when the section
  // ends first. The section is read through its descriptor, never a mapping, so that a
  // producer that shrinks it cannot fault the reader.
  void read_exact(std::uint8_t* out, std::uint64_t length, std::uint64_t offset, std::string_view what) const;
  // Throws when the semaphore's object no longer holds a whole semaphore (waiting on it would fault).
  void check_ready_size() const;
  void note_timeout(std::chrono::steady_clock::time_point now);

  const platform::Clock& clock_;
  std::string section_name_;
  std::string ready_name_;
  std::function<void()> before_start_;
  UniqueFd section_;
  UniqueFd ready_file_;
  void* ready_;  // sem_t*, mapped from ready_file_
  std::uint64_t last_sequence_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_frame_at_;
  std::chrono::steady_clock::time_point started_at_{};
  std::optional<std::chrono::steady_clock::time_point> last_stall_report_at_;
  bool stalled_ = false;
  bool started_ = false;
};

}  // namespace brimvale::capture
