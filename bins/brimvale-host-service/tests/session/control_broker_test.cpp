// The control broker over its real channels: viewers' queues, the holder cell and the names,
// with broker time that moves only when the test says.

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/this_coro.hpp>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/relay.hpp"
#include "control_test_support.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace control_testing;
using namespace std::chrono_literals;
using testing::run_async;
namespace bc = broker_command;
namespace cr = proto::control_request;
namespace js = proto::join_state;

QueueItem request_item(proto::ControlRequest r) { return QueueItem(std::move(r)); }
QueueItem join_item(proto::JoinState s) { return QueueItem(std::move(s)); }

// A broker with viewers 0 to 3 reachable (1 named "Ann", 3 named "Cy", 2 without a name).
struct BrokerRig {
  static constexpr std::size_t kViewers = 4;
  VirtualBrokerClock time;
  std::shared_ptr<ViewerRegistry> registry = std::make_shared<ViewerRegistry>();
  std::shared_ptr<ViewerNames> names = std::make_shared<ViewerNames>();
  std::array<std::optional<ViewerQueueReceiver>, kViewers> queues;
  ControlHolderWriter holder_tx = runtime::watch_channel<std::uint32_t>(kPrimaryViewerId).first;
  ControlHolderReader holder = holder_tx.subscribe();
  std::optional<ControlBrokerSender> commands;
  std::optional<runtime::JoinHandle<void>> task;

  explicit BrokerRig(const asio::any_io_executor& ex) {
    for (std::uint32_t id = 0; id < kViewers; ++id) {
      auto [tx, rx] = make_viewer_queue();
      registry->lock()->emplace(id, std::move(tx));
      queues[id].emplace(std::move(rx));
    }
    names->lock()->emplace(1, "Ann");
    names->lock()->emplace(2, std::nullopt);
    names->lock()->emplace(3, "Cy");
    auto [tx, rx] = make_control_broker_channel();
    commands.emplace(std::move(tx));
    task.emplace(runtime::spawn(ex, control_broker(ControlBrokerInputs{std::move(rx), holder_tx, registry, names,
                                                                       time.clock()})));
  }
  ~BrokerRig() {
    if (task) task->abort();
  }

  awaitable<void> send(BrokerCommand command) { EXPECT_TRUE(co_await commands->send(std::move(command))); }
  ViewerQueueReceiver& queue(std::uint32_t id) { return *queues[id]; }
  // Every queue but those named is empty.
  void expect_quiet() {
    for (std::uint32_t id = 0; id < kViewers; ++id) {
      if (queues[id]) EXPECT_TRUE(queue_is_empty(*queues[id])) << "viewer " << id;
    }
  }
  // The holder after the next change of the cell.
  awaitable<std::uint32_t> next_holder() {
    EXPECT_TRUE(co_await holder.changed());
    co_return holder.borrow();
  }
};

TEST(ControlBroker, ARequestReachesTheHolderAndTheHolderGrantsOrDenies) {
  for (const bool grant : {true, false}) {
    SCOPED_TRACE(grant ? "grant" : "deny");
    log::CaptureLogs logs;
    run_async([&]() -> awaitable<void> {
      BrokerRig rig(co_await asio::this_coro::executor);
      // The holder asking changes nothing; another viewer's request reaches the holder with its name.
      co_await rig.send(bc::Request{0});
      co_await rig.send(bc::Request{1});
      EXPECT_EQ(co_await next_queue_item(rig.queue(0)), request_item(cr::Requested{1, "Ann"}));
      // Answers from a viewer that does not hold control, or for nobody pending, are dropped.
      co_await rig.send(bc::Grant{2, 1});
      co_await rig.send(bc::Deny{2, 1});
      co_await rig.send(bc::Grant{0, 3});
      co_await rig.send(bc::Deny{0, 3});
      if (grant) {
        co_await rig.send(bc::Grant{0, 1});
        EXPECT_EQ(co_await rig.next_holder(), 1u);
      } else {
        co_await rig.send(bc::Deny{0, 1});
        EXPECT_EQ(co_await next_queue_item(rig.queue(1)), request_item(cr::Denied{}));
        EXPECT_EQ(rig.holder.borrow(), 0u);
      }
      rig.expect_quiet();
      EXPECT_FALSE(rig.holder.has_changed());
    });
    const std::string text = logs.text();
    EXPECT_NE(text.find("control_broker: request pending; notified holder from=1 holder=0"), std::string::npos) << text;
    EXPECT_NE(text.find(grant ? "control_broker: control granted from=0 target=1"
                              : "control_broker: request denied by holder from=0 target=1"),
              std::string::npos)
        << text;
    EXPECT_EQ(logs.lines().size(), 2u) << text;
  }
}

TEST(ControlBroker, OnlyTheLatestRequestStaysPendingAndAnUnansweredOneExpiresForBoth) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    BrokerRig rig(co_await asio::this_coro::executor);
    co_await rig.send(bc::Request{1});
    EXPECT_EQ(co_await next_queue_item(rig.queue(0)), request_item(cr::Requested{1, "Ann"}));
    co_await rig.send(bc::Request{2});
    // Viewer 2 has an entry without a name: the request has none.
    EXPECT_EQ(co_await next_queue_item(rig.queue(0)), request_item(cr::Requested{2, std::nullopt}));
    // The first requester is no longer pending: a grant for it is ignored.
    co_await rig.send(bc::Grant{0, 1});

    // Short of the time-out nothing happens (a join serves as the marker that the broker has looked).
    rig.time.advance(kControlTimeout - 1s);
    co_await rig.send(bc::Join{3});
    EXPECT_EQ(co_await next_queue_item(rig.queue(3)), join_item(js::Pending{}));
    EXPECT_EQ(co_await next_queue_item(rig.queue(0)), join_item(js::Requested{3, "Cy"}));
    rig.expect_quiet();

    // At the time-out the requester and the holder are both told; viewer 1 is told nothing.
    rig.time.advance(1s);
    EXPECT_EQ(co_await next_queue_item(rig.queue(2)), request_item(cr::Denied{}));
    EXPECT_EQ(co_await next_queue_item(rig.queue(0)), request_item(cr::Denied{}));
    EXPECT_EQ(rig.holder.borrow(), 0u);
    // The join, made 29 s later, is still waiting.
    rig.expect_quiet();
  });
  EXPECT_NE(logs.text().find("control_broker: request timed out → auto-denied req=2 holder=0"), std::string::npos)
      << logs.text();
}

TEST(ControlBroker, WhenTheHolderIsGoneTheNextRequestClaimsControlAtOnce) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    BrokerRig rig(co_await asio::this_coro::executor);
    co_await rig.send(bc::Request{1});
    EXPECT_EQ(co_await next_queue_item(rig.queue(0)), request_item(cr::Requested{1, "Ann"}));
    // The controlling viewer leaves, as the relay session records it.
    rig.registry->lock()->erase(0);
    rig.queues[0].reset();
    rig.holder_tx.send(kNoControlHolder);
    EXPECT_EQ(co_await rig.next_holder(), kNoControlHolder);

    co_await rig.send(bc::Request{3});
    EXPECT_EQ(co_await rig.next_holder(), 3u);
    rig.expect_quiet();
    // The earlier request still runs out: its denial goes to its requester and the holder then.
    rig.time.advance(kControlTimeout);
    EXPECT_EQ(co_await next_queue_item(rig.queue(1)), request_item(cr::Denied{}));
    EXPECT_EQ(co_await next_queue_item(rig.queue(3)), request_item(cr::Denied{}));
    // A holder no longer in the registry (its session ended) is claimed from at once too.
    rig.registry->lock()->erase(3);
    co_await rig.send(bc::Request{2});
    EXPECT_EQ(co_await rig.next_holder(), 2u);
  });
  const std::string text = logs.text();
  EXPECT_NE(text.find("control_broker: holder gone → control claimed instantly from=3 holder=4294967295"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("control_broker: holder gone → control claimed instantly from=2 holder=3"), std::string::npos)
      << text;
}

TEST(ControlBroker, TheHolderAdmitsOrRefusesAJoinAndNobodyElseCan) {
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "admitted" : "refused");
    log::CaptureLogs logs;
    run_async([&]() -> awaitable<void> {
      BrokerRig rig(co_await asio::this_coro::executor);
      co_await rig.send(bc::Join{3});
      EXPECT_EQ(co_await next_queue_item(rig.queue(3)), join_item(js::Pending{}));
      EXPECT_EQ(co_await next_queue_item(rig.queue(0)), join_item(js::Requested{3, "Cy"}));
      co_await rig.send(bc::Admit{1, 3, true});  // not the holder
      co_await rig.send(bc::Admit{0, 2, true});  // nobody pending under 2
      co_await rig.send(bc::Admit{0, 3, allow});
      EXPECT_EQ(co_await next_queue_item(rig.queue(3)),
                allow ? join_item(js::Admitted{}) : join_item(js::Denied{}));
      // Decided: the time-out no longer concerns it.
      rig.time.advance(kControlTimeout);
      co_await rig.send(bc::Join{2});
      EXPECT_EQ(co_await next_queue_item(rig.queue(2)), join_item(js::Pending{}));
      EXPECT_EQ(co_await next_queue_item(rig.queue(0)), join_item(js::Requested{2, std::nullopt}));
      rig.expect_quiet();
    });
    EXPECT_NE(logs.text().find(std::string("control_broker: join admitted/denied from=0 target=3 allow=") +
                               (allow ? "true" : "false")),
              std::string::npos)
        << logs.text();
  }
}

TEST(ControlBroker, AnUnansweredJoinIsDeniedAndWithdrawnFromTheHolderThen) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    BrokerRig rig(co_await asio::this_coro::executor);
    co_await rig.send(bc::Join{2});
    EXPECT_EQ(co_await next_queue_item(rig.queue(2)), join_item(js::Pending{}));
    EXPECT_EQ(co_await next_queue_item(rig.queue(0)), join_item(js::Requested{2, std::nullopt}));
    // Control moves on meanwhile; the withdrawal goes to whoever holds it at the time-out.
    co_await rig.send(bc::Request{1});
    EXPECT_EQ(co_await next_queue_item(rig.queue(0)), request_item(cr::Requested{1, "Ann"}));
    co_await rig.send(bc::Grant{0, 1});
    EXPECT_EQ(co_await rig.next_holder(), 1u);
    rig.time.advance(kControlTimeout);
    EXPECT_EQ(co_await next_queue_item(rig.queue(2)), join_item(js::Denied{}));
    EXPECT_EQ(co_await next_queue_item(rig.queue(1)), join_item(js::Withdrawn{2}));
    rig.expect_quiet();
  });
  EXPECT_NE(logs.text().find("control_broker: join timed out → auto-denied joiner=2 incumbent=1"), std::string::npos)
      << logs.text();
}

TEST(ControlBroker, AJoinWhileNobodyHoldsControlReachesOnlyTheJoiner) {
  run_async([&]() -> awaitable<void> {
    BrokerRig rig(co_await asio::this_coro::executor);
    rig.holder_tx.send(kNoControlHolder);
    co_await rig.send(bc::Join{1});
    EXPECT_EQ(co_await next_queue_item(rig.queue(1)), join_item(js::Pending{}));
    rig.time.advance(kControlTimeout);
    EXPECT_EQ(co_await next_queue_item(rig.queue(1)), join_item(js::Denied{}));
    // Sync: a further join is handled after the expiry.
    co_await rig.send(bc::Join{2});
    EXPECT_EQ(co_await next_queue_item(rig.queue(2)), join_item(js::Pending{}));
    rig.expect_quiet();
  });
}

TEST(ControlBroker, AFullQueueMissesTheItemWithoutHoldingTheBrokerUp) {
  run_async([&]() -> awaitable<void> {
    BrokerRig rig(co_await asio::this_coro::executor);
    ViewerQueueSender filler = rig.registry->lock()->at(0);
    for (std::size_t i = 0; i < kViewerQueueCapacity; ++i) {
      EXPECT_EQ(filler.try_send(std::make_shared<const host_engine::ViewerOutbound>(
                    host_engine::viewer_outbound::JoinState{js::Pending{}})),
                runtime::TrySend::Sent);
    }
    co_await rig.send(bc::Request{1});
    co_await rig.send(bc::Join{2});
    EXPECT_EQ(co_await next_queue_item(rig.queue(2)), join_item(js::Pending{}));
    for (std::size_t i = 0; i < kViewerQueueCapacity; ++i) (void)co_await next_queue_item(rig.queue(0));
    EXPECT_TRUE(queue_is_empty(rig.queue(0)));
    // The missed request is still pending: the holder can grant it.
    co_await rig.send(bc::Grant{0, 1});
    EXPECT_EQ(co_await rig.next_holder(), 1u);
  });
}

TEST(ControlBroker, EndsQuietlyWhenEverySenderIsGone) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    BrokerRig rig(co_await asio::this_coro::executor);
    co_await rig.send(bc::Join{1});
    EXPECT_EQ(co_await next_queue_item(rig.queue(1)), join_item(js::Pending{}));
    rig.commands.reset();
    co_await rig.task->join();
    // Its pending join is dropped untold.
    (void)co_await next_queue_item(rig.queue(0));
    rig.expect_quiet();
  });
  EXPECT_EQ(logs.lines().size(), 1u) << logs.text();
}

}  // namespace
}  // namespace brimvale::host_service::win::session
