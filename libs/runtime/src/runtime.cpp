#include "brimvale/runtime/runtime.hpp"
#include "brimvale/runtime/spawn.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace brimvale::runtime {

namespace {
std::atomic<std::size_t> g_live_tasks{0};
}  // namespace

std::size_t live_task_count() { return g_live_tasks.load(std::memory_order_acquire); }

namespace detail {
LiveTaskToken::LiveTaskToken() { g_live_tasks.fetch_add(1, std::memory_order_relaxed); }
LiveTaskToken::~LiveTaskToken() {
  if (counted_) g_live_tasks.fetch_sub(1, std::memory_order_acq_rel);
}

asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
  // A task spawned from inside another is given that task's strand as `ex`: it gets a
  // strand of its own on the same context, so that tasks run in parallel.
  asio::any_io_executor base = ex;
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    base = s->get_inner_executor();
  } else if (auto* s2 = ex.target<asio::strand<asio::any_io_executor>>()) {
    base = s2->get_inner_executor();
  }
  if (auto* io = base.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(base);
}
}  // namespace detail

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking_threads)
      : context(static_cast<int>(workers)), work(asio::make_work_guard(context)), blocking(blocking_threads) {
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this] { run(); });
  }

  // A handler that throws must not end a worker: report it and go on.
  void run() noexcept {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "runtime worker: handler failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "runtime worker: handler failed\n");
      }
    }
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  BlockingPool blocking;
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(worker_threads == 0 ? 1 : worker_threads, blocking_threads)) {}

Runtime::~Runtime() {
  impl_->work.reset();
  impl_->context.stop();
  for (auto& t : impl_->threads) t.join();
  // Impl's members go in reverse order: the blocking pool's jobs finish before the
  // context that their completions are posted to.
}

asio::any_io_executor Runtime::executor() const { return impl_->context.get_executor(); }
asio::io_context& Runtime::context() { return impl_->context; }
BlockingPool& Runtime::blocking_pool() { return impl_->blocking; }

}  // namespace brimvale::runtime
