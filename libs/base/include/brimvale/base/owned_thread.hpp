#pragma once
// A thread its owner stops and joins within a bound, never one let go unseen. When the bound
// runs out the thread is detached and the owner logs the abandonment: what the thread's body
// holds is its own, so it stays valid until the body returns.

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brimvale {

class OwnedThread {
 public:
  OwnedThread() noexcept = default;
  // Starts `body` (a callable taking nothing, moved onto the thread) on a new thread. Throws
  // std::system_error when no thread can be started.
  template <class Body>
  explicit OwnedThread(Body body) : end_(std::make_shared<End>()) {
    thread_ = std::thread([end = end_, body = std::move(body)]() mutable {
      const MarkEnd mark{*end};  // however the body leaves (an escaping exception ends the process anyway)
      body();
    });
  }
  OwnedThread(OwnedThread&&) noexcept = default;
  // Only onto an empty owner (one never started or already joined or abandoned).
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  // Joins a thread that has already ended; one still running is let go (its owner was to call
  // join_within first and log what it returned).
  ~OwnedThread();

  // True while a thread is held (started and neither joined nor abandoned).
  bool running() const noexcept { return thread_.joinable(); }
  // True when a thread is held and its body has returned (join_within then waits for nothing).
  bool ended() const noexcept;

  // Waits at most `bound` for the body to return, from any thread but the held one. True when
  // it returned and the thread was joined, or when no thread is held; false when it still runs:
  // it is then detached, and this owner holds nothing.
  [[nodiscard]] bool join_within(std::chrono::milliseconds bound) noexcept;

 private:
  // Set by the body's thread as its last step; shared so that an abandoned thread still has it.
  struct End {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
  };
  struct MarkEnd {
    End& end;
    ~MarkEnd();
  };
  std::shared_ptr<End> end_;
  std::thread thread_;
};

// Threads started one by one and joined together, by one owner; thread-safe.
class OwnedThreadSet {
 public:
  OwnedThreadSet() = default;
  OwnedThreadSet(const OwnedThreadSet&) = delete;
  OwnedThreadSet& operator=(const OwnedThreadSet&) = delete;
  ~OwnedThreadSet() = default;  // each thread as OwnedThread's destructor leaves it

  // Keeps `thread`; those already ended are joined and dropped first, so the set holds only
  // threads that may still run.
  void adopt(OwnedThread thread);
  // Joins every thread held, all within `bound` together; returns how many overran and were
  // let go (the owner logs them). The set is empty afterwards.
  [[nodiscard]] std::size_t join_within(std::chrono::milliseconds bound) noexcept;
  // How many threads are held.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<OwnedThread> threads_;
};

}  // namespace brimvale
