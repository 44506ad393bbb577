#include "brimvale/runtime/blocking_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace brimvale::runtime {

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads == 0 ? 1 : threads) {}
  boost::asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

BlockingPool::~BlockingPool() { impl_->pool.join(); }

void BlockingPool::post(std::function<void()> job) {
  boost::asio::post(impl_->pool, std::move(job));
}

}  // namespace brimvale::runtime
