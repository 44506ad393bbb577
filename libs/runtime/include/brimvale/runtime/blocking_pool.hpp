#pragma once
// A pool of threads for blocking work (file, registry, process, HTTP calls): a coroutine
// hands a callable over and awaits its result without blocking its executor.

#include "brimvale/runtime/detail/waiter.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace brimvale::runtime {

// Threads of a blocking pool unless its owner says otherwise.
inline constexpr std::size_t kBlockingPoolThreads = 8;

namespace detail {
template <class F>
struct BlockingJob {
  using R = std::invoke_result_t<F&>;
  explicit BlockingJob(F fn) : f(std::move(fn)) {}

  void run() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
      } else {
        result.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
    done->wake();
  }
  R take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

  F f;
  std::optional<std::conditional_t<std::is_void_v<R>, char, R>> result;
  std::exception_ptr error;
  std::shared_ptr<Waiter> done = std::make_shared<Waiter>();
};
}  // namespace detail

// Thread-safe. Destruction waits for every job handed over (queued ones included).
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = kBlockingPoolThreads);
  // A pool whose every thread runs `thread_start` before its first job (to give the thread
  // an identity of its own, for instance). Returns once every thread has run it; when it
  // throws on any thread, the threads are ended and the first exception is rethrown.
  BlockingPool(std::size_t threads, const std::function<void()>& thread_start);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs f() on a pool thread; the awaiting coroutine resumes on its own executor with
  // f's result, or f's exception rethrown. Cancelling the wait abandons the job: it
  // still runs to its end and its result is dropped.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    auto job = std::make_shared<detail::BlockingJob<F>>(std::move(f));
    post([job] { job->run(); });
    co_await job->done->wait();
    co_return job->take();
  }

 private:
  void post(std::function<void()> job);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::runtime
