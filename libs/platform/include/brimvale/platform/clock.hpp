#pragma once
// The time as the host reads it: the steady clock for intervals and deadlines, the system
// clock for time stamps. Tests set a manual clock. Thread-safe.

#include <atomic>
#include <chrono>

namespace brimvale::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Now on the monotonic clock: for intervals and deadlines. Never blocks, never fails.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Now on the wall clock: for time stamps that leave the process. Never blocks, never fails.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
};

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
};

// Clocks that move only when told: both advance together. Any thread.
class ManualClock final : public Clock {
 public:
  // Starts at the given points (the clocks' epochs unless given).
  ManualClock(std::chrono::steady_clock::time_point steady = {}, std::chrono::system_clock::time_point system = {})
      : steady_(steady.time_since_epoch().count()), system_(system.time_since_epoch().count()) {}

  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(system_.load()));
  }
  // Moves both clocks on by `by`.
  void advance(std::chrono::nanoseconds by) {
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> steady_;
  std::atomic<std::chrono::system_clock::rep> system_;
};

}  // namespace brimvale::platform
