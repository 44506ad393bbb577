#pragma once
// Time that moves only when the test says, for code that is given its sleeps: a sleep waits
// until the virtual time has reached its point, and the test moves the time on with advance().
// Copies share one time; the sleeps handed out share it too and may outlive every copy. Any
// thread may advance or read it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brimvale/runtime/watch.hpp"

namespace brimvale::testing {

class VirtualClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  // Starts at `start` after the steady clock's epoch.
  explicit VirtualClock(duration start = {}) : state_(std::make_shared<State>(start)) {}

  time_point now() const { return time_point(state_->now.borrow()); }

  // Sleeps of `delay` from when each begins.
  std::function<boost::asio::awaitable<void>(duration)> sleeper() const {
    return [state = state_](duration delay) { return sleep(state, delay, true); };
  }
  // Sleeps until a point of this clock's time.
  std::function<boost::asio::awaitable<void>(time_point)> sleeper_until() const {
    return [state = state_](time_point deadline) { return sleep(state, deadline.time_since_epoch(), false); };
  }

  // The delays of the sleeps in progress (from when each began), in the order they began.
  std::vector<duration> pending() const {
    std::lock_guard lock(state_->mutex);
    std::vector<duration> out;
    for (const auto& s : state_->sleepers) out.push_back(s.second);
    return out;
  }
  // How many sleeps have begun so far.
  int started() const {
    std::lock_guard lock(state_->mutex);
    return state_->next_id;
  }

  // Moves the time on by `by` and ends every sleep whose point it reaches.
  void advance(duration by) {
    state_->now.send_modify([&](duration& now) { now += by; });
  }

 private:
  struct State {
    explicit State(duration start) : now(runtime::watch_channel<duration>(start).first) {}
    runtime::WatchSender<duration> now;
    mutable std::mutex mutex;
    std::vector<std::pair<int, duration>> sleepers;  // id and delay of each sleep in progress
    int next_id = 0;
  };
  // Listed in pending() for as long as its sleep lasts, however that ends.
  struct Registration {
    std::shared_ptr<State> state;
    int id;
    ~Registration() {
      std::lock_guard lock(state->mutex);
      std::erase_if(state->sleepers, [&](const auto& s) { return s.first == id; });
    }
  };

  // Ends once the time reaches `point`: that far from the sleep's start when `from_now`, else
  // that far from the epoch.
  static boost::asio::awaitable<void> sleep(std::shared_ptr<State> state, duration point, bool from_now) {
    auto now = state->now.subscribe();
    const duration start = now.borrow();
    const duration deadline = from_now ? start + point : point;
    int id = 0;
    {
      std::lock_guard lock(state->mutex);
      id = state->next_id++;
      state->sleepers.emplace_back(id, deadline - start);
    }
    const Registration registration{state, id};
    (void)co_await now.wait_for([deadline](const duration& t) { return t >= deadline; });
  }

  std::shared_ptr<State> state_;
};

}  // namespace brimvale::testing
