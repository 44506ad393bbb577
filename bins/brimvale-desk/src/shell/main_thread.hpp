#pragma once
// Work for the GTK main thread from any thread, run in the order it was posted. GTK and
// WebKit objects are touched only on the thread that runs the default GLib main context.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace brimvale::desk {

class MainThread {
 public:
  // Binds to the calling thread, which must run the default main context.
  MainThread();
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // Whether the caller is the main thread.
  bool is_current() const;

  // Queues `job`; jobs run one by one, first posted first, from the main loop. Thread-safe.
  // After close() the job is dropped (destroyed without running, on the caller's thread).
  void post(std::function<void()> job);

  // Runs `job` at once on the main thread, or posts it and waits until it has run. Returns
  // false when it was dropped because the queue is closed. Must not be called from a job
  // while the main thread waits on the caller.
  bool run_and_wait(std::function<void()> job);

  // Drops every queued job and every later one (the main loop has ended).
  void close();

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace brimvale::desk
