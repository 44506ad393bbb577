#pragma once
// The agent's named threads: a name (the system keeps its first 15 bytes; logs keep it whole)
// and a 2 MiB stack reservation. Dropping a handle that was not joined detaches the thread.
// Whoever starts one ends it: the daemon run joins every thread it starts before it returns.

#include <cstddef>
#include <functional>
#include <string>

#include <pthread.h>

namespace brimvale::capture_agent {

inline constexpr std::size_t kAgentThreadStackBytes = 2 * 1024 * 1024;

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  // Starts `body` on a new thread. Throws Error(context) caused by the system error when the thread
  // cannot be created. An exception leaving `body` ends only that thread.
  static NamedThread spawn(std::string name, std::function<void()> body, const std::string& context);

  // How many threads started here are still running their body (its captures not yet
  // released), in the whole process. Any thread.
  static std::size_t live_count() noexcept;

  bool joinable() const noexcept { return started_; }
  // Waits for the thread's end. No-op when not joinable.
  void join() noexcept;

 private:
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace brimvale::capture_agent
