#pragma once
// Watches an X display from its own connection: where the pointer is and which keys the
// server delivered (key presses selected on the root window, where the focus follows the
// pointer on a display with no window manager). Safe from any thread.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Display = struct _XDisplay;

namespace brimvale::testing::e2e {

class XWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens `display`; with `keys`, records the key presses from now on. Throws Error when the
  // display does not open.
  XWatcher(const std::string& display, bool keys);
  ~XWatcher();
  XWatcher(const XWatcher&) = delete;
  XWatcher& operator=(const XWatcher&) = delete;

  std::pair<int, int> screen_size();
  std::pair<int, int> pointer();
  // Waits until the pointer is within one pixel of `target`: where and when it saw it there;
  // none when `deadline` passed first.
  std::optional<std::pair<std::pair<int, int>, Clock::time_point>> wait_pointer(std::pair<int, int> target,
                                                                                 Clock::time_point deadline);
  // The text of the key presses seen so far.
  std::string keys();
  // When each key press so far was read from the server, in order (one per press, also for
  // presses that make no text).
  std::vector<Clock::time_point> key_press_times();
  // Waits until that text is at least `count` long or `deadline` passed; returns it.
  std::string wait_keys(std::size_t count, Clock::time_point deadline);

 private:
  void read_keys();

  Display* display_ = nullptr;
  unsigned long root_ = 0;
  std::mutex mutex_;
  std::string keys_;
  std::vector<Clock::time_point> key_press_times_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brimvale::testing::e2e
