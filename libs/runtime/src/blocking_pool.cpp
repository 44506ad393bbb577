#include "brimvale/runtime/blocking_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace brimvale::runtime {

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(std::in_place, threads == 0 ? 1 : threads) {}
  Impl(std::size_t threads, const std::function<void()>& thread_start) {
    std::vector<std::exception_ptr> failures;
    std::size_t started = 0;
    for (std::size_t i = 0; i < (threads == 0 ? 1 : threads); ++i) {
      own.emplace_back([this, &thread_start, &failures, &started] {
        std::exception_ptr failure;
        try {
          thread_start();
        } catch (...) {
          failure = std::current_exception();
        }
        {
          std::lock_guard lock(mutex);
          if (failure) failures.push_back(failure);
          ++started;
        }
        changed.notify_all();
        // A thread whose start failed takes no job.
        if (!failure) work();
      });
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started == own.size(); });
    if (!failures.empty()) {
      stopping = true;
      lock.unlock();
      changed.notify_all();
      for (auto& t : own) t.join();
      std::rethrow_exception(failures.front());
    }
  }
  ~Impl() {
    if (pool) {
      pool->join();
      return;
    }
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (auto& t : own) t.join();
  }

  void post(std::function<void()> job) {
    if (pool) {
      boost::asio::post(*pool, std::move(job));
      return;
    }
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    changed.notify_all();
  }

  // A thread of its own: every job handed over runs, queued ones included, before it ends.
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  std::optional<boost::asio::thread_pool> pool;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::vector<std::thread> own;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

BlockingPool::BlockingPool(std::size_t threads, const std::function<void()>& thread_start)
    : impl_(std::make_unique<Impl>(threads, thread_start)) {}

BlockingPool::~BlockingPool() = default;

void BlockingPool::post(std::function<void()> job) { impl_->post(std::move(job)); }

}  // namespace brimvale::runtime
