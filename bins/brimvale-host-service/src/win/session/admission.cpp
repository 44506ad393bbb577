#include "win/session/admission.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "win/session/control_state_pusher.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> admission_steady_sleep(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

bool admission_coin() {
  thread_local std::minstd_rand bits(std::random_device{}());
  return (bits() & 1u) != 0;
}

// The running slots; releasing the set stops every slot still in it.
struct SlotSet {
  std::map<std::uint32_t, runtime::JoinHandle<void>> slots;
  SlotSet() = default;
  SlotSet(const SlotSet&) = delete;
  SlotSet& operator=(const SlotSet&) = delete;
  ~SlotSet() {
    for (auto& [id, task] : slots) task.abort();
  }
};

// Runs one slot and reports its end by its id, however it ends.
asio::awaitable<void> admission_slot(std::uint32_t viewer_id, PairSignalSender pair_signal,
                                     SpectatorSessionShared shared, runtime::MpscSender<std::uint32_t> ended) {
  try {
    co_await collaborating_viewer_task(viewer_id, std::move(pair_signal), std::move(shared));
  } catch (...) {
    // Stopped: collected like any other end, without a line.
  }
  (void)ended.try_send(viewer_id);
}

struct AdmissionShutdown {};
struct AdmissionSlotEnded {
  std::optional<std::uint32_t> viewer_id;
};
struct AdmissionPaired {
  bool paired = false;  // false: the slot ended before its viewer paired
};
struct AdmissionSlept {};

asio::awaitable<AdmissionShutdown> admission_shutdown(runtime::WatchReceiver<bool>& shutdown) {
  if (!shutdown.borrow()) (void)co_await shutdown.changed();
  co_return AdmissionShutdown{};
}
asio::awaitable<AdmissionSlotEnded> admission_slot_ended(runtime::MpscReceiver<std::uint32_t>& ended) {
  co_return AdmissionSlotEnded{co_await ended.recv()};
}
asio::awaitable<AdmissionPaired> admission_paired(PairSignalReceiver& signal) {
  co_return AdmissionPaired{(co_await signal.recv()).has_value()};
}
asio::awaitable<AdmissionSlept> admission_slept(const AdmissionSleep& sleep, std::chrono::steady_clock::duration delay) {
  co_await sleep(delay);
  co_return AdmissionSlept{};
}

// The first of `event` and shutdown, the branch tried first drawn each time; none: shutdown.
template <class T>
asio::awaitable<std::optional<T>> admission_or_shutdown(asio::awaitable<T> event, runtime::WatchReceiver<bool>& shutdown) {
  if (admission_coin()) {
    auto first = co_await (admission_shutdown(shutdown) || std::move(event));
    if (auto* got = std::get_if<T>(&first)) co_return std::move(*got);
    co_return std::nullopt;
  }
  auto first = co_await (std::move(event) || admission_shutdown(shutdown));
  if (auto* got = std::get_if<T>(&first)) co_return std::move(*got);
  co_return std::nullopt;
}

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

asio::awaitable<void> admission_loop(AdmissionInputs in) {
  const auto ex = co_await asio::this_coro::executor;
  runtime::WatchReceiver<bool> shutdown = in.shared.shutdown;
  ControlHolderWriter holder = in.shared.control_holder;
  auto [ended_tx, ended_rx] = runtime::unbounded_channel<std::uint32_t>();
  SlotSet slots;
  std::uint32_t next_viewer_id = 1;
  std::chrono::steady_clock::duration retry_delay{0};

  for (;;) {
    bool collected = false;
    for (;;) {
      auto ended = ended_rx.try_recv();
      auto* id = std::get_if<std::uint32_t>(&ended);
      if (id == nullptr) break;
      slots.slots.erase(*id);
      collected = true;
    }
    if (collected) republish_holder(holder);

    if (slots.slots.size() >= kMaxExtraViewers) {
      std::optional<AdmissionSlotEnded> ended = co_await admission_or_shutdown(admission_slot_ended(ended_rx), shutdown);
      if (!ended) co_return;
      if (ended->viewer_id) slots.slots.erase(*ended->viewer_id);
      republish_holder(holder);
      continue;
    }

    if (retry_delay.count() > 0) {
      if (!co_await admission_or_shutdown(admission_slept(in.sleep, retry_delay), shutdown)) co_return;
    }

    const std::uint32_t viewer_id = next_viewer_id++;
    auto [signal_tx, signal_rx] = runtime::oneshot_channel<std::monostate>();
    slots.slots.emplace(viewer_id, runtime::spawn(ex, admission_slot(viewer_id, std::move(signal_tx), in.shared, ended_tx)));
    BV_LOG_INFO(kSessionLogTarget, "admission: parked a viewer slot; waiting for it to pair",
                log::field("viewer_id", viewer_id));

    std::optional<AdmissionPaired> paired = co_await admission_or_shutdown(admission_paired(signal_rx), shutdown);
    if (!paired) co_return;
    if (paired->paired) {
      retry_delay = {};
    } else {
      retry_delay = retry_delay.count() == 0
                        ? std::chrono::steady_clock::duration(kSlotRetryFirstDelay)
                        : std::min<std::chrono::steady_clock::duration>(retry_delay * 2, kSlotRetryLongestDelay);
    }
  }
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
    task->reset();
  }
}

}  // namespace brimvale::host_service::win::session
