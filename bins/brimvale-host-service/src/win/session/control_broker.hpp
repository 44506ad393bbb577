#pragma once
// Input control among the viewers of one multi-viewer relay session. The control broker is the
// one task that decides who holds the host's mouse and keyboard and whether a further viewer may
// join: it takes BrokerCommands from every viewer's relay reader and from the spectator sessions,
// keeps the holder in the shared control_holder cell, and tells viewers about requests and joins
// by offering ControlRequest and JoinState items to their own viewer queues. It never sends
// ControlState: each viewer's control-state pusher watches control_holder for that.
//
// The registries below are shared by the relay session, its spectator sessions and the broker;
// each lock is held for one lookup, insert or removal and never across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/runtime/clock.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/watch.hpp"
#include "win/session/code_session_hub.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

// How long a control request or a join waits for the holder's answer.
inline constexpr std::chrono::seconds kControlTimeout{30};
// Items that may wait on one viewer's own queue (control state, requests, joins).
inline constexpr std::size_t kViewerQueueCapacity = 8;

using ViewerQueueSender = runtime::MpscSender<host_engine::SharedOutbound>;
using ViewerQueueReceiver = runtime::MpscReceiver<host_engine::SharedOutbound>;
inline std::pair<ViewerQueueSender, ViewerQueueReceiver> make_viewer_queue() {
  return runtime::mpsc_channel<host_engine::SharedOutbound>(kViewerQueueCapacity);
}

// viewer_registry: the queue of every viewer that can currently be reached, by viewer id.
using ViewerRegistry = PoisonableMutex<std::map<std::uint32_t, ViewerQueueSender>>;
// viewer_names: the display name the relay reported for each viewer (none when it gave none).
// The names are the relay's data: shown to viewers as they are, never interpreted.
using ViewerNames = PoisonableMutex<std::map<std::uint32_t, OptText>>;
// The writing side of control_holder.
using ControlHolderWriter = runtime::WatchSender<std::uint32_t>;
// collaborator_count: collaborating viewers counted from their pairing to their end.
using CollaboratorCount = std::shared_ptr<std::atomic<std::uint32_t>>;

// An entry of viewer_registry held for one viewer: releasing it removes whatever is entered
// under that id at that moment, so the viewer's queue closes when its session ends.
class ViewerRegistration {
 public:
  // Enters `sender` under `viewer_id`, releasing a sender entered there before.
  ViewerRegistration(std::shared_ptr<ViewerRegistry> registry, std::uint32_t viewer_id, ViewerQueueSender sender);
  ViewerRegistration(ViewerRegistration&& other) noexcept;
  ViewerRegistration(const ViewerRegistration&) = delete;
  ViewerRegistration& operator=(const ViewerRegistration&) = delete;
  ViewerRegistration& operator=(ViewerRegistration&&) = delete;
  ~ViewerRegistration();

 private:
  std::shared_ptr<ViewerRegistry> registry_;
  std::uint32_t viewer_id_;
};

// The viewer's name from viewer_names; none when it has no entry or no name.
OptText viewer_name(ViewerNames& names, std::uint32_t viewer_id);

// Offers `item` to the queue of `viewer_id` without waiting. Dropped silently when the viewer
// has no entry, its queue is full or its writer has gone.
void send_to_viewer(ViewerRegistry& registry, std::uint32_t viewer_id, host_engine::SharedOutbound item);


struct ControlBrokerInputs {
  ControlBrokerReceiver commands;  // the only receiver of control_broker_channel
  ControlHolderWriter control_holder;
  std::shared_ptr<ViewerRegistry> viewer_registry;
  std::shared_ptr<ViewerNames> viewer_names;
  // The broker's time (tests give one that moves when told).
  runtime::Clock clock = runtime::Clock::steady();
};

// Runs until every sender of the channel is gone, then ends quietly (pending requests and joins
// are dropped untold). Commands are handled one at a time in arrival order; a command that does
// not apply (not from the holder, for nobody pending) is dropped without a word. A request or
// join unanswered after kControlTimeout is denied: a request to the requester and the holder,
// a join to the joiner (and the holder is told it was withdrawn). Items to viewers are never
// awaited, so a stalled viewer cannot hold the broker up. Cancellable. Run it as its own task.
// Log lines (INFO, kSessionLogTarget): "control_broker: ..." with decimal ids.
boost::asio::awaitable<void> control_broker(ControlBrokerInputs inputs);

}  // namespace brimvale::host_service::win::session
