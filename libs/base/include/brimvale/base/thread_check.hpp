#pragma once
// Debug-build checks of the thread contracts that headers state. Active when NDEBUG
// is not defined; a broken contract prints where and aborts. In other builds they cost
// nothing.

#include <atomic>
#include <thread>

namespace brimvale {

// Whether the calling thread is the process's main thread.
bool on_main_thread() noexcept;

namespace detail {
[[noreturn]] void contract_broken(const char* contract, const char* file, int line) noexcept;
}  // namespace detail

#ifndef NDEBUG
#define BV_THREAD_CONTRACT(condition, contract) \
  ((condition) ? void() : ::brimvale::detail::contract_broken(contract, __FILE__, __LINE__))
#else
#define BV_THREAD_CONTRACT(condition, contract) ((void)0)
#endif

// "One thread at a time": held for the length of each call of an object whose calls must
// not overlap. In a debug build a call that starts on another thread while one is running
// aborts; a call made from within a call on the same thread is part of it.
class OneCallAtATime {
 public:
  class Call {
   public:
#ifndef NDEBUG
    explicit Call(const OneCallAtATime& owner) noexcept : owner_(owner) {
      std::thread::id none;
      outermost_ = owner_.thread_.compare_exchange_strong(none, std::this_thread::get_id());
      BV_THREAD_CONTRACT(outermost_ || none == std::this_thread::get_id(),
                         "calls of this object must not overlap (one thread at a time)");
    }
    ~Call() {
      if (outermost_) owner_.thread_.store(std::thread::id());
    }

   private:
    const OneCallAtATime& owner_;
    bool outermost_ = false;
#else
    explicit Call(const OneCallAtATime&) noexcept {}
#endif
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
  };

  OneCallAtATime() = default;
  // A copy is a new object with no call in progress.
  OneCallAtATime(const OneCallAtATime&) noexcept {}
  OneCallAtATime& operator=(const OneCallAtATime&) noexcept { return *this; }

 private:
  mutable std::atomic<std::thread::id> thread_{};
};

}  // namespace brimvale
