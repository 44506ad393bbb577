#include "win/session/admission.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "win/session/control_state_pusher.hpp"
#include "win/session/session_shared.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;

namespace {

std::string slot_name(std::uint32_t viewer_id) { return "viewer slot " + std::to_string(viewer_id); }

void republish_holder(ControlHolderWriter& holder) {
  if (holder.has_receivers()) holder.send(holder.borrow());
}

}  // namespace

asio::awaitable<void> collaborating_viewer_task(std::uint32_t viewer_id, PairSignalSender pair_signal,
                                                SpectatorSessionShared shared) {
  const std::exception_ptr failure =
      co_await runtime::failure_of(run_spectator_session(viewer_id, std::move(pair_signal), std::move(shared)));
  if (!failure) co_return;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  BV_LOG_WARN(kSessionLogTarget, "collaborating viewer ended with error", log::field("viewer_id", viewer_id),
              log::error_field("error", failure));
}

namespace {

// Keeps a slot waiting for its viewer while there is room, until shutdown. A slot's own failure
// was logged by the slot: its end is only collected.
asio::awaitable<void> admit_viewers(AdmissionInputs& in, runtime::Supervisor& slots) {
  runtime::WatchReceiver<bool> shutdown = in.shared.shutdown;
  ControlHolderWriter holder = in.shared.control_holder;
  std::uint32_t next_viewer_id = 1;
  std::chrono::steady_clock::duration retry_delay{0};

  for (;;) {
    bool collected = false;
    while (slots.try_next_end()) collected = true;
    if (collected) republish_holder(holder);

    if (slots.size() >= kMaxExtraViewers) {
      if (!co_await slots.next_end(shutdown)) co_return;
      republish_holder(holder);
      continue;
    }

    if (retry_delay.count() > 0) {
      if (!co_await runtime::until_shutdown(shutdown, in.sleep(retry_delay))) co_return;
    }

    const std::uint32_t viewer_id = next_viewer_id++;
    auto [signal_tx, signal_rx] = runtime::oneshot_channel<std::monostate>();
    slots.start(slot_name(viewer_id), collaborating_viewer_task(viewer_id, std::move(signal_tx), in.shared));
    BV_LOG_INFO(kSessionLogTarget, "admission: parked a viewer slot; waiting for it to pair",
                log::field("viewer_id", viewer_id));

    // None: the slot ended before its viewer paired.
    std::optional<std::optional<std::monostate>> paired = co_await runtime::until_shutdown(shutdown, signal_rx.recv());
    if (!paired) co_return;
    if (paired->has_value()) {
      retry_delay = {};
    } else {
      retry_delay = retry_delay.count() == 0
                        ? std::chrono::steady_clock::duration(kSlotRetryFirstDelay)
                        : std::min<std::chrono::steady_clock::duration>(retry_delay * 2, kSlotRetryLongestDelay);
    }
  }
}

}  // namespace

asio::awaitable<void> admission_loop(AdmissionInputs in) {
  runtime::Supervisor slots(co_await asio::this_coro::executor);
  const std::exception_ptr failure = co_await runtime::failure_of(admit_viewers(in, slots));
  co_await runtime::accept_cancellation();
  (void)co_await slots.stop_all_within(kFinalCommandsGrace);
  if (failure) std::rethrow_exception(failure);
}

MultiViewerControl::MultiViewerControl(const asio::any_io_executor& executor, ControlHolderWriter control_holder,
                                       std::shared_ptr<ViewerRegistry> viewer_registry,
                                       std::shared_ptr<ViewerNames> viewer_names, CollaboratorCount collaborator_count,
                                       ViewerQueueSender primary_queue)
    : executor_(executor) {
  auto [broker_tx, broker_rx] = make_control_broker_channel();
  broker_tx_.emplace(std::move(broker_tx));
  viewer_registry->lock()->insert_or_assign(kPrimaryViewerId, primary_queue);
  broker_.emplace(runtime::spawn(executor_, control_broker(ControlBrokerInputs{std::move(broker_rx), control_holder,
                                                                              viewer_registry, viewer_names})));
  primary_pusher_.emplace(runtime::spawn(
      executor_, control_state_pusher(ControlStatePusherInputs{kPrimaryViewerId, control_holder.subscribe(),
                                                               std::move(primary_queue), std::move(viewer_names),
                                                               std::move(collaborator_count), false})));
}

MultiViewerControl::~MultiViewerControl() { stop(); }

void MultiViewerControl::start_admission(AdmissionInputs inputs) {
  inputs.shared.control_broker = *broker_tx_;
  admission_.emplace(runtime::spawn(executor_, admission_loop(std::move(inputs))));
}

void MultiViewerControl::stop() {
  for (auto* task : {&admission_, &primary_pusher_, &broker_}) {
    if (*task) (*task)->abort();
  }
}

asio::awaitable<bool> MultiViewerControl::stop_by(runtime::SteadyTime deadline, const runtime::Clock& clock) {
  stop();
  bool all_ended = true;
  for (auto* task : {&admission_, &primary_pusher_, &broker_}) {
    if (*task && !co_await runtime::joined_by(**task, deadline, clock)) all_ended = false;
    task->reset();
  }
  co_return all_ended;
}

}  // namespace brimvale::host_service::win::session
