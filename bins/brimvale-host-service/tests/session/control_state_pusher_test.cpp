// The control-state pusher over the real holder cell and viewer queue.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/relay.hpp"
#include "control_test_support.hpp"
#include "win/session/control_state_pusher.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace control_testing;
using testing::run_async;

QueueItem state_item(bool has_control, OptText name, bool multi) {
  return QueueItem(proto::ControlState{has_control, std::move(name), multi});
}

TEST(ControlStatePusher, TheStateFollowsTheHolderTheNamesAndTheCollaborators) {
  struct Case {
    const char* what;
    std::uint32_t viewer;
    std::uint32_t holder;
    bool counted;  // a collaborator counter is given
    std::uint32_t collaborators;
    proto::ControlState expected;
  };
  const Case cases[] = {
      {"primary holds, alone", 0, 0, true, 0, {true, "Ann", false}},
      {"primary holds, one collaborator", 0, 0, true, 1, {true, "Ann", true}},
      {"control passed to a named viewer, seen by the primary", 0, 2, true, 1, {false, "Bob", true}},
      {"control passed to a named viewer, seen by it", 2, 2, false, 0, {true, "Bob", true}},
      {"holder entered without a name", 2, 3, false, 0, {false, std::nullopt, true}},
      {"holder not entered", 0, 5, true, 2, {false, std::nullopt, true}},
      {"nobody holds control", 0, kNoControlHolder, true, 1, {false, std::nullopt, true}},
      {"nobody holds control, seen by a collaborator", 1, kNoControlHolder, false, 0, {false, std::nullopt, true}},
  };
  ViewerNames names;
  names.lock()->emplace(0, "Ann");
  names.lock()->emplace(2, "Bob");
  names.lock()->emplace(3, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CollaboratorCount count;
    if (c.counted) count = std::make_shared<std::atomic<std::uint32_t>>(c.collaborators);
    EXPECT_EQ(control_state_for(c.viewer, c.holder, names, count), c.expected);
  }
}

struct PusherRig {
  ControlHolderWriter holder = runtime::watch_channel<std::uint32_t>(kPrimaryViewerId).first;
  std::shared_ptr<ViewerNames> names = std::make_shared<ViewerNames>();
  CollaboratorCount count = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::optional<ViewerQueueSender> queue_tx;
  std::optional<ViewerQueueReceiver> queue;
  std::optional<runtime::JoinHandle<void>> task;

  PusherRig() {
    names->lock()->emplace(0, "Ann");
    names->lock()->emplace(2, "Bob");
    auto [tx, rx] = make_viewer_queue();
    queue_tx.emplace(std::move(tx));
    queue.emplace(std::move(rx));
  }
  ~PusherRig() {
    if (task) task->abort();
  }
  void start(const asio::any_io_executor& ex, std::uint32_t viewer, bool at_once, bool counted) {
    task.emplace(runtime::spawn(ex, control_state_pusher(ControlStatePusherInputs{
                                        viewer, holder.subscribe(), *queue_tx, names, counted ? count : nullptr, at_once})));
  }
};

TEST(ControlStatePusher, ASpectatorHearsAtOnceThePrimaryOnlyAtTheFirstChange) {
  run_async([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    PusherRig spectator;
    spectator.start(ex, 2, true, false);
    EXPECT_EQ(co_await next_queue_item(*spectator.queue), state_item(false, "Ann", true));

    PusherRig primary;
    primary.start(ex, 0, false, true);
    // Nothing until the holder cell is published: the first item already shows the change.
    primary.count->store(1);
    primary.holder.send(2);
    EXPECT_EQ(co_await next_queue_item(*primary.queue), state_item(false, "Bob", true));
    // A re-publication of the same holder is a change too.
    primary.holder.send(primary.holder.borrow());
    EXPECT_EQ(co_await next_queue_item(*primary.queue), state_item(false, "Bob", true));
    primary.count->store(0);
    primary.holder.send(0);
    EXPECT_EQ(co_await next_queue_item(*primary.queue), state_item(true, "Ann", false));
  });
}

TEST(ControlStatePusher, ChangesWhileTheQueueIsFullGiveOnlyTheNewest) {
  run_async([&]() -> awaitable<void> {
    PusherRig rig;
    rig.start(co_await asio::this_coro::executor, 0, true, true);
    EXPECT_EQ(co_await next_queue_item(*rig.queue), state_item(true, "Ann", false));
    // The viewer's writer is stalled: its queue is full of other items.
    for (std::size_t i = 0; i < kViewerQueueCapacity; ++i) {
      EXPECT_EQ(rig.queue_tx->try_send(std::make_shared<const host_engine::ViewerOutbound>(
                    host_engine::viewer_outbound::JoinState{proto::join_state::Pending{}})),
                runtime::TrySend::Sent);
    }
    rig.holder.send(1);
    rig.holder.send(3);
    rig.holder.send(2);
    // The pusher ends once the cell's writers are gone; then what it queued can be counted.
    { const auto gone = std::move(rig.holder); }
    for (std::size_t i = 0; i < kViewerQueueCapacity; ++i) (void)co_await next_queue_item(*rig.queue);
    co_await rig.task->join();
    std::vector<QueueItem> states;
    for (;;) {
      auto item = rig.queue->try_recv();
      if (!std::holds_alternative<host_engine::SharedOutbound>(item)) break;
      states.push_back(queue_item(std::get<host_engine::SharedOutbound>(item)));
    }
    // Three changes while it waited for room: at most the state it was holding, then the newest.
    EXPECT_TRUE(states.size() == 1 || states.size() == 2) << states.size();
    if (!states.empty()) EXPECT_EQ(states.back(), state_item(false, "Bob", false));
  });
}

TEST(ControlStatePusher, EndsWhenTheViewersQueueIsGone) {
  run_async([&]() -> awaitable<void> {
    PusherRig rig;
    rig.start(co_await asio::this_coro::executor, 0, false, true);
    rig.queue.reset();
    rig.holder.send(1);
    co_await rig.task->join();
    // Its holder subscription is released with it.
    EXPECT_EQ(rig.holder.receiver_count(), 0u);
  });
}

}  // namespace
}  // namespace brimvale::host_service::win::session
