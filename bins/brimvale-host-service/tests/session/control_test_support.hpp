#pragma once
// Helpers for the tests of control among several viewers: a clock for the control broker that
// moves only when the test says, and the items a viewer's queue receives.

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/testing/virtual_clock.hpp"
#include "win/session/control_broker.hpp"

namespace brimvale::host_service::win::session::control_testing {

// Broker time that moves only on advance(); a sleep ends once the time has reached its point.
class VirtualBrokerClock {
 public:
  runtime::Clock clock() const {
    return runtime::Clock{.now = [time = time_] { return time.now(); }, .sleep_until = time_.sleeper_until()};
  }
  void advance(std::chrono::steady_clock::duration by) { time_.advance(by); }

 private:
  testing::VirtualClock time_{std::chrono::hours(1)};
};

// What a viewer's queue carries, without the sharing.
using QueueItem = std::variant<proto::ControlState, proto::ControlRequest, proto::JoinState>;

inline QueueItem queue_item(const host_engine::SharedOutbound& item) {
  if (const auto* s = std::get_if<host_engine::viewer_outbound::ControlState>(item.get())) return s->state;
  if (const auto* r = std::get_if<host_engine::viewer_outbound::ControlRequest>(item.get())) return r->request;
  if (const auto* j = std::get_if<host_engine::viewer_outbound::JoinState>(item.get())) return j->state;
  throw Error("not a control item on a viewer queue");
}

// The next item of `queue`; throws when it closed.
inline boost::asio::awaitable<QueueItem> next_queue_item(ViewerQueueReceiver& queue) {
  std::optional<host_engine::SharedOutbound> item = co_await queue.recv();
  if (!item) throw Error("viewer queue closed");
  co_return queue_item(*item);
}

// True when nothing waits on `queue` now.
inline bool queue_is_empty(ViewerQueueReceiver& queue) {
  return std::holds_alternative<runtime::Empty>(queue.try_recv());
}

}  // namespace brimvale::host_service::win::session::control_testing
