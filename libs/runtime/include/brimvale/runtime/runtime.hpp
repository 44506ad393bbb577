#pragma once
// The async runtime of a program: one io_context run by a fixed number of worker
// threads, and a blocking pool beside it.
//
// Closures and aggregates handed to a co_await are built in a statement of their own,
// because GCC 12 destroys such temporaries twice.

#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace brimvale::runtime {

class Runtime {
 public:
  // Starts `worker_threads` threads (at least 1) running the context, and the blocking pool.
  explicit Runtime(std::size_t worker_threads, std::size_t blocking_threads = kBlockingPoolThreads);
  // Stops the workers, waits for the blocking jobs, then drops every unfinished task.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& context();
  BlockingPool& blocking_pool();

  // Runs `main` as a task to its end and returns its result (or rethrows its exception),
  // blocking the calling thread meanwhile. Never call it from a worker thread. Other tasks
  // go on running after it returns, until the Runtime is destroyed.
  template <class T>
  T block_on(boost::asio::awaitable<T> main) {
    std::promise<std::optional<detail::TaskValue<T>>> done;
    auto result = done.get_future();
    boost::asio::co_spawn(detail::task_strand(executor()), detail::run_task<T>(std::move(main)),
                          [&done](std::exception_ptr e, std::optional<detail::TaskValue<T>> v) {
                            if (e) {
                              done.set_exception(e);
                            } else {
                              done.set_value(std::move(v));
                            }
                          });
    auto v = result.get();
    if constexpr (!std::is_void_v<T>) return std::move(*v);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::runtime
