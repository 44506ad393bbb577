#include "brimvale/base/owned_thread.hpp"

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

}  // namespace brimvale
