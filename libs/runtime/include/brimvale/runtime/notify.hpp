#pragma once
// A notifier without a value. notify_waiters wakes every registration made before it and
// stores nothing for later ones; notify_one wakes the oldest registration or, when there
// is none, stores one permit for the next.
//
// To wait for a flag without losing a wake between the test and the wait, register
// first, then test, then wait:
//   auto reg = notify.prepare();
//   if (!flag) co_await reg.wait();
//
// Thread-safe: notify from any thread (plain threads too). The Notify must outlive its
// registrations.

#include "brimvale/runtime/detail/waiter.hpp"

#include <memory>
#include <mutex>

namespace brimvale::runtime {

class Notify {
 public:
  class Registration;

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Registers now: any notify after this call reaches the registration. Takes the
  // stored permit, if any (the registration is then already notified).
  [[nodiscard]] Registration prepare();
  // prepare() and wait(). Cancellable.
  boost::asio::awaitable<void> notified();

  // Wakes every registration made before this call; stores nothing.
  void notify_waiters() noexcept;
  // Wakes the oldest registration still waiting; with none, stores one permit (at most one).
  void notify_one() noexcept;

 private:
  friend class Registration;
  static constexpr unsigned kWokenByAll = 1;
  static constexpr unsigned kWokenByOne = 2;

  std::mutex mutex_;
  detail::WaitList waiters_;
  bool permit_ = false;
};

// One registration with a Notify. Move-only. Dropping it unregisters; a notify_one that
// reached it but was never waited for is passed on to the next registration.
class Notify::Registration {
 public:
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();

  // Completes once notified (at once if already). Cancellation ends it with
  // system_error(operation_aborted) and keeps the registration.
  boost::asio::awaitable<void> wait();
  // True once a notify has reached this registration.
  bool is_notified() const noexcept;

 private:
  friend class Notify;
  Registration(Notify& owner, std::shared_ptr<detail::Waiter> waiter)
      : owner_(&owner), waiter_(std::move(waiter)) {}
  void release() noexcept;

  Notify* owner_ = nullptr;
  std::shared_ptr<detail::Waiter> waiter_;
  bool consumed_ = false;  // a wait returned after the wake
};

}  // namespace brimvale::runtime
