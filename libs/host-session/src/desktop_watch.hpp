#pragma once
// The capture loop's reading of the input desktop, made off the frame path: on this host a
// reading is a system round trip (a few loginctl runs, each a fork, an exec and a D-Bus call),
// which must not stall the frames. The loop asks for a reading at its check period; the
// thread "gf-desktop-poll" makes it, and the loop takes the answer as a value once it is there,
// never waiting for one.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace brimvale::host_session {

class DesktopWatch {
 public:
  // `read`: whether the input desktop is a secure one; called on the watch's thread only, one
  // call at a time. A reading that throws gives no answer.
  explicit DesktopWatch(std::function<bool()> read);
  // Waits for a reading in progress; a request not yet started is dropped.
  ~DesktopWatch();
  DesktopWatch(const DesktopWatch&) = delete;
  DesktopWatch& operator=(const DesktopWatch&) = delete;

  // Asks for a fresh reading and returns at once; a request while one is being made is
  // served once it ends (requests meanwhile count as one). The thread starts on the first
  // request, off the first picture's path; when it cannot, each request reads in place.
  // The owner's thread only, as take.
  void request();
  // The answer of the newest reading that ended since the last take, if any.
  std::optional<bool> take();

 private:
  void run();

  std::function<bool()> read_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Under mutex_.
  bool requested_ = false;
  bool stopping_ = false;
  std::optional<bool> answer_;
  // The owner's thread only. Set when the thread could not be started.
  bool in_place_ = false;
  std::thread thread_;
};

}  // namespace brimvale::host_session
