// Collaborating viewers come and go over real QUIC (a brokering relay and pairing viewers on
// loopback): once every one of them has gone, the process holds no descriptor and runs no task
// more than before.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "win/session/session_channels.hpp"
#include "win/session/spectator_session.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using ::brimvale::testing::BrokeringRelay;
using ::brimvale::testing::PairingViewer;
using ::brimvale::testing::run_async;

constexpr std::string_view kLeakCode = "135792468";
constexpr std::string_view kLeakPassword = "leakpw42";
// As many collaborators as a session takes besides its primary viewer.
constexpr std::uint32_t kLeakViewers = 3;
constexpr auto kLeakLookInterval = std::chrono::milliseconds(10);
constexpr auto kLeakRunLimit = std::chrono::seconds(60);

std::size_t leak_open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The running session's shared handles; no admission step, so each viewer is attached as soon
// as it pairs.
struct LeakSession {
  runtime::WatchSender<bool> shutdown_tx = runtime::watch_channel(false).first;
  std::optional<VideoFanoutSender> fanout;
  std::optional<AgentBoundReceiver> agent;
  ControlHolderWriter holder = runtime::watch_channel<std::uint32_t>(kPrimaryViewerId).first;
  std::shared_ptr<ViewerNames> names = std::make_shared<ViewerNames>();
  std::shared_ptr<ViewerRegistry> registry = std::make_shared<ViewerRegistry>();
  CollaboratorCount count = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<host_engine::KeyframeCache> keyframes = std::make_shared<host_engine::KeyframeCache>();
  runtime::BlockingPool pool{1};
  std::optional<SpectatorSessionShared> shared;

  explicit LeakSession(const BrokeringRelay& relay) {
    auto [fanout_tx, fanout_rx] = make_video_fanout();
    fanout.emplace(std::move(fanout_tx));
    auto [agent_tx, agent_rx] = make_agent_bound_channel();
    agent.emplace(std::move(agent_rx));
    names->lock()->emplace(kPrimaryViewerId, "Owner");
    proto::SessionCode code;
    for (std::size_t i = 0; i < code.chars.size(); ++i) code.chars[i] = static_cast<std::uint8_t>(kLeakCode[i]);
    shared.emplace(SpectatorSessionShared{
        .registration = SpectatorRegistration{
            .relay_addr = relay.address(),
            .relay_tls_fingerprint = relay.fingerprint_hex(),
            .password = std::string(kLeakPassword),
            .owner_device_id = std::nullopt,
            .code_mode_access = std::nullopt,
            .shared_code = code,
            .computer_name = "DESK-9",
            .host_fingerprint = std::string(64, 'f'),
            .interfaces = [] { return std::vector<asio::ip::address>{}; }},
        .shutdown = shutdown_tx.subscribe(),
        .video_fanout = *fanout,
        .agent_bound = agent_tx,
        .control_holder = holder,
        .viewer_names = names,
        .viewer_registry = registry,
        .control_broker = std::nullopt,
        .collaborator_count = count,
        .keyframe_cache = keyframes,
        .reader = ViewerReaderRoutes{make_input_dispatcher_channel().first, make_clip_bridge_channel().first,
                                        make_shared_flag(), make_shared_flag(), RelayReaderPolicy{}, std::nullopt,
                                        &pool, std::make_shared<PowerActions>()},
    });
  }
};

enum class LeakWayOut { ViewersLeave, SessionShutsDown };

// Pairs `n` viewers one slot at a time, each attached (its first control state read) and sent a
// frame, then lets them go the given way and waits for every slot to end.
awaitable<void> leak_round(BrokeringRelay& relay, LeakSession& session, std::uint32_t first_id, std::uint32_t n,
                           LeakWayOut way_out) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> slots;
  std::vector<PairingViewer> viewers;
  for (std::uint32_t id = first_id; id < first_id + n; ++id) {
    slots.push_back(runtime::spawn(ex, run_spectator_session(id, std::nullopt, *session.shared)));
    (void)co_await relay.next_registration();
    viewers.push_back(co_await PairingViewer::join(relay, kLeakCode, std::string(kLeakPassword)));
    EXPECT_EQ((co_await viewers.back().read_frame()).flags, host_engine::kVideoFlagControlState);
  }
  EXPECT_EQ(session.count->load(), n);
  session.fanout->send(std::make_shared<const host_engine::ViewerOutbound>(
      host_engine::viewer_outbound::Agent{proto::AgentEvent(proto::agent_event::Frame{9, true, Bytes(4096, 7)})}));
  for (auto& viewer : viewers) {
    for (;;) {
      if ((co_await viewer.read_frame()).pts_us == 9) break;
    }
  }
  if (way_out == LeakWayOut::ViewersLeave) {
    for (auto& viewer : viewers) viewer.link.conn.close(0, "leaving");
  } else {
    session.shutdown_tx.send(true);
  }
  for (auto& slot : slots) co_await slot.join();
  EXPECT_EQ(session.count->load(), 0u);
  EXPECT_TRUE(session.registry->lock()->empty());
}

TEST(SpectatorLeak, WhenEveryCollaboratorHasGoneTheProcessHoldsNoMoreDescriptorsOrTasksThanBefore) {
  for (const LeakWayOut way_out : {LeakWayOut::ViewersLeave, LeakWayOut::SessionShutsDown}) {
    SCOPED_TRACE(way_out == LeakWayOut::ViewersLeave ? "viewers leave" : "session shuts down");
    run_async(
        [&]() -> awaitable<void> {
          const auto ex = co_await asio::this_coro::executor;
          BrokeringRelay relay(ex);
          LeakSession session(relay);
          const std::size_t before = leak_open_fds();
          const std::size_t tasks_before = runtime::live_task_count();
          co_await leak_round(relay, session, 1, kLeakViewers, way_out);
          // A closed QUIC connection keeps its endpoint's socket through the closing period,
          // which the transport ends by its own timer and announces to nobody: look again
          // until the count is back. A descriptor that stays open keeps this waiting until the
          // run's limit fails the test. The relay's and the viewers' own tasks for those
          // connections end the same way.
          asio::steady_timer look(ex);
          while (leak_open_fds() > before || runtime::live_task_count() > tasks_before) {
            look.expires_after(kLeakLookInterval);
            co_await look.async_wait(asio::use_awaitable);
          }
          EXPECT_EQ(leak_open_fds(), before);
          EXPECT_EQ(runtime::live_task_count(), tasks_before);
        },
        2, kLeakRunLimit);
  }
}

}  // namespace
}  // namespace brimvale::host_service::win::session
