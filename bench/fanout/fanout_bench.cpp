// One 1080p-sized video stream (pre-encoded payloads of a fixed size at a fixed rate) published
// on a session's video fan-out and carried to 1, 2, 3 and 4 collaborating viewers: each viewer is
// a spectator session registered at the brokering relay and a pairing viewer reading over QUIC
// on loopback, all in this process. A last run has one of four viewers stop reading after it is
// attached; its three readers compare with the run of three.
//
// Per run: process CPU (user + system, getrusage around the run) per frame published and per
// frame delivered to one reading viewer; this CPU includes the in-process relay and viewers, not the
// host's share alone. Per viewer: the delay from publication to the viewer having the whole
// frame; the table shows the slowest reading viewer's p99 and how many frames it received.
//
// Usage: fanout_bench [frames per run] [frame bytes] [frames per second]

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/relay.hpp"
#include "win/session/session_channels.hpp"
#include "win/session/spectator_session.hpp"

namespace {

namespace asio = boost::asio;
namespace session = brimvale::host_service::win::session;
namespace host_engine = brimvale::host_engine;
namespace proto = brimvale::proto;
namespace runtime = brimvale::runtime;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFanoutCode = "246813579";
constexpr std::string_view kFanoutPassword = "fanoutpw3";
// The payload's first byte marks the run's last frame, so that readers know when to stop.
constexpr std::uint8_t kFanoutLastFrameMark = 0xFF;

struct FanoutConfig {
  std::size_t frames = 300;
  std::size_t frame_bytes = 60 * 1024;
  std::size_t fps = 30;
};

struct ViewerStats {
  std::vector<Clock::duration> delays;
  bool stalled = false;
};

struct RunResult {
  std::size_t viewers = 0;
  bool with_stall = false;
  double cpu_us = 0;
  std::vector<ViewerStats> stats;
};

double cpu_seconds_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double p99_us(std::vector<Clock::duration> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(0.99 * static_cast<double>(samples.size() - 1));
  return std::chrono::duration<double, std::micro>(samples[index]).count();
}

// The session-wide handles every spectator session shares; no admission step, so each viewer
// is attached as soon as it pairs.
struct FanoutSession {
  runtime::WatchSender<bool> shutdown_tx = runtime::watch_channel(false).first;
  std::optional<session::VideoFanoutSender> fanout;
  std::optional<session::AgentBoundReceiver> agent;
  session::ControlHolderWriter holder = runtime::watch_channel<std::uint32_t>(session::kPrimaryViewerId).first;
  std::shared_ptr<session::ViewerNames> names = std::make_shared<session::ViewerNames>();
  std::shared_ptr<session::ViewerRegistry> registry = std::make_shared<session::ViewerRegistry>();
  session::CollaboratorCount count = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<host_engine::KeyframeCache> keyframes = std::make_shared<host_engine::KeyframeCache>();
  runtime::BlockingPool pool{1};
  std::optional<session::SpectatorSessionShared> shared;

  explicit FanoutSession(const brimvale::testing::BrokeringRelay& relay) {
    auto [fanout_tx, fanout_rx] = session::make_video_fanout();
    fanout.emplace(std::move(fanout_tx));
    auto [agent_tx, agent_rx] = session::make_agent_bound_channel();
    agent.emplace(std::move(agent_rx));
    names->lock()->emplace(session::kPrimaryViewerId, "Owner");
    proto::SessionCode code;
    for (std::size_t i = 0; i < code.chars.size(); ++i) code.chars[i] = static_cast<std::uint8_t>(kFanoutCode[i]);
    shared.emplace(session::SpectatorSessionShared{
        .registration = session::SpectatorRegistration{
            .relay_addr = relay.address(),
            .relay_tls_fingerprint = relay.fingerprint_hex(),
            .password = std::string(kFanoutPassword),
            .owner_device_id = std::nullopt,
            .code_mode_access = std::nullopt,
            .shared_code = code,
            .computer_name = "BENCH",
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
        .reader = session::ViewerReaderRoutes{session::make_input_dispatcher_channel().first,
                                                 session::make_clip_bridge_channel().first,
                                                 session::make_shared_flag(),
                                                 session::make_shared_flag(),
                                                 session::RelayReaderPolicy{},
                                                 std::nullopt,
                                                 &pool,
                                                 std::make_shared<session::PowerActions>()},
    });
  }
};

// Reads video frames until the run's last one; control and join states are passed over.
awaitable<void> read_video(brimvale::testing::PairingViewer& viewer, Clock::time_point epoch, ViewerStats& stats) {
  for (;;) {
    const auto frame = co_await viewer.read_frame();
    const auto now = Clock::now();
    if (frame.flags != 0 && frame.flags != host_engine::kVideoFlagKeyframe) continue;
    stats.delays.push_back(now - epoch - std::chrono::microseconds(frame.pts_us));
    if (!frame.payload.empty() && frame.payload[0] == kFanoutLastFrameMark) co_return;
  }
}

awaitable<RunResult> run_fanout(std::size_t viewer_count, bool with_stall, const FanoutConfig& config) {
  auto ex = co_await asio::this_coro::executor;
  brimvale::testing::BrokeringRelay relay(ex);
  FanoutSession fanout(relay);
  std::vector<runtime::JoinHandle<void>> spectators;
  std::vector<brimvale::testing::PairingViewer> viewers;
  viewers.reserve(viewer_count);
  // One slot registers at a time, so each viewer pairs with the slot it was meant for.
  for (std::uint32_t id = 1; id <= viewer_count; ++id) {
    spectators.push_back(runtime::spawn(ex, session::run_spectator_session(id, std::nullopt, *fanout.shared)));
    (void)co_await relay.next_registration();
    viewers.push_back(co_await brimvale::testing::PairingViewer::join(relay, kFanoutCode, std::string(kFanoutPassword)));
    // Attached once its first control state arrives.
    while ((co_await viewers.back().read_frame()).flags != host_engine::kVideoFlagControlState) {
    }
  }

  RunResult result{viewer_count, with_stall, 0, std::vector<ViewerStats>(viewer_count)};
  const auto epoch = Clock::now();
  std::vector<runtime::JoinHandle<void>> readers;
  for (std::size_t i = 0; i < viewer_count; ++i) {
    // The stalled viewer is the first: it never reads again.
    if (with_stall && i == 0) {
      result.stats[i].stalled = true;
      continue;
    }
    readers.push_back(runtime::spawn(ex, read_video(viewers[i], epoch, result.stats[i])));
  }

  const double cpu_start = cpu_seconds_now();
  const auto interval = std::chrono::microseconds(1'000'000 / config.fps);
  asio::steady_timer pacing(ex);
  brimvale::Bytes payload(config.frame_bytes, 0x5A);
  for (std::size_t n = 0; n < config.frames; ++n) {
    pacing.expires_at(epoch + interval * static_cast<long>(n));
    co_await pacing.async_wait(asio::use_awaitable);
    payload[0] = n + 1 == config.frames ? kFanoutLastFrameMark : std::uint8_t{0};
    const auto pts = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count();
    fanout.fanout->send(std::make_shared<const host_engine::ViewerOutbound>(host_engine::viewer_outbound::Agent{
        proto::AgentEvent(proto::agent_event::Frame{static_cast<std::uint64_t>(pts), n % 60 == 0, payload})}));
  }
  for (auto& reader : readers) co_await reader.join();
  result.cpu_us = (cpu_seconds_now() - cpu_start) * 1e6;

  for (auto& viewer : viewers) viewer.link.conn.close(0, "bench over");
  fanout.shutdown_tx.send(true);
  for (auto& spectator : spectators) co_await spectator.join();
  co_return result;
}

}  // namespace

int main(int argc, char** argv) {
  FanoutConfig config;
  if (argc > 1) config.frames = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
  if (argc > 2) config.frame_bytes = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
  if (argc > 3) config.fps = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
  if (config.frames == 0 || config.frame_bytes == 0 || config.fps == 0 || config.fps > 1'000'000) {
    std::fprintf(stderr, "usage: fanout_bench [frames > 0] [frame bytes > 0] [frames per second > 0]\n");
    return 2;
  }
  struct Shape {
    std::size_t viewers;
    bool stall;
  };
  std::vector<RunResult> results;
  for (const Shape shape : {Shape{1, false}, Shape{2, false}, Shape{3, false}, Shape{4, false}, Shape{4, true}}) {
    brimvale::testing::run_async(
        [&]() -> awaitable<void> { results.push_back(co_await run_fanout(shape.viewers, shape.stall, config)); }, 2,
        std::chrono::seconds(600));
  }

  std::printf("frames per run: %zu of %zu bytes at %zu fps\n", config.frames, config.frame_bytes, config.fps);
  std::printf("%-8s %-8s %-8s %14s %22s %22s %14s\n", "viewers", "stalled", "reading", "cpu/frame us",
              "cpu/frame/reader us", "slowest p99 delay us", "min received");
  for (const RunResult& r : results) {
    double worst_p99 = 0;
    std::size_t min_received = config.frames;
    std::size_t reading = 0;
    for (const ViewerStats& s : r.stats) {
      if (s.stalled) continue;
      ++reading;
      worst_p99 = std::max(worst_p99, p99_us(s.delays));
      min_received = std::min(min_received, s.delays.size());
    }
    const double per_frame = r.cpu_us / static_cast<double>(config.frames);
    std::printf("%-8zu %-8s %-8zu %14.1f %22.1f %22.1f %14zu\n", r.viewers, r.with_stall ? "1" : "0", reading,
                per_frame, per_frame / static_cast<double>(reading), worst_p99, min_received);
  }
  return 0;
}
