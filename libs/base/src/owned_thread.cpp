#include "brimvale/base/owned_thread.hpp"

#include <algorithm>
#include <utility>

namespace brimvale {

OwnedThread::MarkEnd::~MarkEnd() {
  std::lock_guard lock(end.mutex);
  end.reached = true;
  end.changed.notify_all();
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    if (running()) (void)join_within(std::chrono::milliseconds{0});
    end_ = std::move(other.end_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

OwnedThread::~OwnedThread() {
  if (running()) (void)join_within(std::chrono::milliseconds{0});
}

bool OwnedThread::ended() const noexcept {
  if (!running()) return false;
  std::lock_guard lock(end_->mutex);
  return end_->reached;
}

bool OwnedThread::join_within(std::chrono::milliseconds bound) noexcept {
  if (!running()) return true;
  bool ended = false;
  {
    std::unique_lock lock(end_->mutex);
    ended = end_->changed.wait_for(lock, bound, [this] { return end_->reached; });
  }
  if (ended) {
    thread_.join();  // the body has returned: only the thread's own exit remains
  } else {
    thread_.detach();
  }
  end_.reset();
  return ended;
}

void OwnedThreadSet::adopt(OwnedThread thread) {
  std::lock_guard lock(mutex_);
  std::erase_if(threads_, [](OwnedThread& held) { return held.ended() && held.join_within(std::chrono::milliseconds{0}); });
  threads_.push_back(std::move(thread));
}

std::size_t OwnedThreadSet::join_within(std::chrono::milliseconds bound) noexcept {
  std::vector<OwnedThread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::size_t overran = 0;
  for (auto& thread : threads) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!thread.join_within(std::max(left, std::chrono::milliseconds{0}))) ++overran;
  }
  return overran;
}

std::size_t OwnedThreadSet::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace brimvale
