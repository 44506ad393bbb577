#pragma once
// The bounded queue between a capture thread and `next_frame`: one producer, one consumer.
// The producer waits while it is full and never drops a frame; either side can close its
// end. Frames queued before the producer closed are still delivered.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "brimvale/capture/capture.hpp"

namespace brimvale::capture {

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}

  // Producer: waits while full. False when the consumer end is closed (the frame is dropped
  // with the queue).
  bool push(CapturedFrame frame) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return consumer_closed_ || frames_.size() < capacity_; });
    if (consumer_closed_) return false;
    frames_.push_back(std::move(frame));
    not_empty_.notify_one();
    return true;
  }

  // Producer: waits until the consumer has taken every frame and waits for the next one (it
  // is done with those it took), at most `limit`. False when the consumer end is closed.
  bool wait_consumer_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    not_full_.wait_for(lock, limit, [&] { return consumer_closed_ || (frames_.empty() && consumer_waiting_); });
    return !consumer_closed_;
  }

  // Producer: whether the consumer has gone (checked between frames).
  bool consumer_closed() const {
    std::lock_guard lock(mutex_);
    return consumer_closed_;
  }

  void close_producer() {
    std::lock_guard lock(mutex_);
    producer_closed_ = true;
    not_empty_.notify_all();
  }

  // Consumer: the next frame within `timeout`. Throws FrameQueueClosed at once when the
  // queue is empty and the producer closed, FrameQueueTimedOut when nothing came in time.
  CapturedFrame pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (frames_.empty()) {
      consumer_waiting_ = true;
      not_full_.notify_all();
    }
    const bool ready = not_empty_.wait_for(lock, timeout, [&] { return !frames_.empty() || producer_closed_; });
    consumer_waiting_ = false;
    if (!frames_.empty()) {
      CapturedFrame frame = std::move(frames_.front());
      frames_.pop_front();
      not_full_.notify_one();
      return frame;
    }
    if (ready) throw FrameQueueClosed();
    throw FrameQueueTimedOut();
  }

  void close_consumer() {
    std::lock_guard lock(mutex_);
    consumer_closed_ = true;
    frames_.clear();
    not_full_.notify_all();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<CapturedFrame> frames_;
  bool producer_closed_ = false;
  bool consumer_closed_ = false;
  // The consumer is in pop with nothing to take.
  bool consumer_waiting_ = false;
};

// Closes the producer end when the capture thread leaves, whatever way it leaves.
class ProducerGuard {
 public:
  explicit ProducerGuard(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  ~ProducerGuard() { queue_->close_producer(); }
  ProducerGuard(const ProducerGuard&) = delete;
  ProducerGuard& operator=(const ProducerGuard&) = delete;
  FrameQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<FrameQueue> queue_;
};

}  // namespace brimvale::capture
