#include "brimvale/runtime/notify.hpp"

#include <utility>

namespace brimvale::runtime {

Notify::Registration Notify::prepare() {
  std::lock_guard lock(mutex_);
  auto waiter = waiters_.add();
  if (permit_) {
    permit_ = false;
    waiters_.remove(waiter);
    waiter->wake(kWokenByOne);
  }
  return Registration(*this, std::move(waiter));
}

boost::asio::awaitable<void> Notify::notified() {
  auto reg = prepare();
  co_await reg.wait();
}

void Notify::notify_waiters() noexcept {
  std::lock_guard lock(mutex_);
  waiters_.wake_all(kWokenByAll);
}

void Notify::notify_one() noexcept {
  std::lock_guard lock(mutex_);
  if (!waiters_.wake_one(kWokenByOne)) permit_ = true;
}

Notify::Registration::Registration(Registration&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      waiter_(std::move(other.waiter_)),
      consumed_(other.consumed_) {}

Notify::Registration& Notify::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    waiter_ = std::move(other.waiter_);
    consumed_ = other.consumed_;
  }
  return *this;
}

Notify::Registration::~Registration() { release(); }

void Notify::Registration::release() noexcept {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->waiters_.remove(waiter_);
  if (waiter_->reason() == kWokenByOne && !consumed_) {
    if (!owner_->waiters_.wake_one(kWokenByOne)) owner_->permit_ = true;
  }
  owner_ = nullptr;
  waiter_.reset();
}

boost::asio::awaitable<void> Notify::Registration::wait() {
  co_await waiter_->wait();
  consumed_ = true;
}

bool Notify::Registration::is_notified() const noexcept {
  return waiter_ && waiter_->reason() != 0;
}

}  // namespace brimvale::runtime
