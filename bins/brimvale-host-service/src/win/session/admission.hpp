#pragma once
// Admission of further viewers into a multi-viewer relay session. The admission loop keeps one
// spectator registration waiting on the relay at a time while fewer than kMaxExtraViewers
// collaborating viewers are in the session, numbers them 1, 2, 3 and on (never reused), and
// stops them all when it ends. MultiViewerControl bundles the control tasks a multi-viewer
// relay session starts (the broker, its own viewer's control-state pusher, the admission loop).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brimvale/runtime/clock.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "win/session/control_broker.hpp"
#include "win/session/spectator_session.hpp"

namespace brimvale::host_service::win::session {

// Collaborating viewers in a session at once (besides the primary viewer).
inline constexpr std::size_t kMaxExtraViewers = 3;
// A slot that ends before its viewer paired (say the relay refuses the registration) is not
// replaced at once over and over: the next slot waits, from the first delay doubling to the
// longest, until a slot pairs again.
inline constexpr std::chrono::seconds kSlotRetryFirstDelay{1};
inline constexpr std::chrono::seconds kSlotRetryLongestDelay{30};

struct AdmissionInputs {
  SpectatorSessionShared shared;  // copied for every slot; its shutdown receiver ends the loop
  runtime::SleepFor sleep = runtime::steady_sleep;  // the pause between slots (tests move it)
};

// Runs one slot's spectator session to its end; an error is logged WARN "collaborating viewer
// ended with error" (`viewer_id`, `error`). A stopped slot ends without a line.
boost::asio::awaitable<void> collaborating_viewer_task(std::uint32_t viewer_id, PairSignalSender pair_signal,
                                                       SpectatorSessionShared shared);

// Runs until shutdown (or until stopped); at its end, however it ends, stops every slot still
// running and waits for them within kFinalCommandsGrace. After a slot has ended, re-publishes
// control_holder so that every viewer hears afresh who holds control. Logs INFO "admission:
// parked a viewer slot; waiting for it to pair" (`viewer_id`).
boost::asio::awaitable<void> admission_loop(AdmissionInputs inputs);

// The control tasks of a multi-viewer relay session. Releasing it only stops them: the session's
// end awaits stop_by.
class MultiViewerControl {
 public:
  // Enters `primary_queue` (viewer 0's) in the registry and starts the control broker and viewer
  // 0's control-state pusher on `executor`.
  MultiViewerControl(const boost::asio::any_io_executor& executor, ControlHolderWriter control_holder,
                     std::shared_ptr<ViewerRegistry> viewer_registry, std::shared_ptr<ViewerNames> viewer_names,
                     CollaboratorCount collaborator_count, ViewerQueueSender primary_queue);
  MultiViewerControl(const MultiViewerControl&) = delete;
  MultiViewerControl& operator=(const MultiViewerControl&) = delete;
  ~MultiViewerControl();

  // A sender for the viewers' relay readers and the spectator sessions.
  ControlBrokerSender broker_sender() const { return *broker_tx_; }
  // Starts the admission loop; `shared` is completed with the session's broker sender.
  void start_admission(AdmissionInputs inputs);
  // Stops the admission loop (and with it every collaborating viewer), the pusher and the broker.
  void stop();
  // The same, then waits for them until `deadline` of `clock`: true when all had ended by then.
  boost::asio::awaitable<bool> stop_by(runtime::SteadyTime deadline, const runtime::Clock& clock);

 private:
  boost::asio::any_io_executor executor_;
  std::optional<ControlBrokerSender> broker_tx_;
  std::optional<runtime::JoinHandle<void>> broker_;
  std::optional<runtime::JoinHandle<void>> primary_pusher_;
  std::optional<runtime::JoinHandle<void>> admission_;
};

}  // namespace brimvale::host_service::win::session
