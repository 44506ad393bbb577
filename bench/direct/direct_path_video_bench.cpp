// Video frames of a 1080p-sized stream through a whole relay session to a pairing viewer, on the
// two paths a session can take, in one run:
//   relay  - the viewer never answers the host's direct-path probe, so the session stays on the
//            brokering relay (frames cross two QUIC connections and the relay's splice);
//   direct - the viewer answers the probe, follows the swap marker, and frames go over the direct
//            QUIC connection between host and viewer.
// Each path is its own session. The fake agent writes pre-encoded H.264-sized frames (start code
// and random bytes, one keyframe first) at a fixed rate on its socket; the clock of a frame runs
// from just before the agent writes it to when the viewer has opened it. Frames carry their index
// as pts so that the viewer can match them.
//
// Host CPU is the process's user+system time (getrusage) over the frames of each path divided by
// their number. The relay and the viewer run in the same process, so it is an upper bound on the
// host's own share; both paths pay for the same viewer, and the relay only on the relay path.
//
// Usage: direct_path_video_bench [frames per path] [frame bytes] [fps]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/relay.hpp"
#include "brimvale/transport/direct_path_probe.hpp"
#include "brimvale/transport/quic_config.hpp"
#include "win/pipe/agent_pipe.hpp"
#include "win/session/relay_session.hpp"

namespace {

namespace asio = boost::asio;
namespace session = brimvale::host_service::win::session;
namespace pipe = brimvale::host_service::win::pipe;
namespace ipc = brimvale::ipc;
namespace proto = brimvale::proto;
namespace runtime = brimvale::runtime;
namespace transport = brimvale::transport;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

constexpr std::string_view kDirectBenchPassword = "benchpw2";

struct BenchConfig {
  std::size_t frames = 600;
  std::size_t frame_bytes = 60 * 1024;
  unsigned fps = 30;
};

struct PathResult {
  std::vector<Clock::duration> latency;
  double cpu_us = 0;  // process user+system time over the frames
  std::size_t other_frames = 0;  // keepalives and markers the viewer passed over
};

double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

ipc::SharedPipe direct_bench_pipe_end(const asio::any_io_executor& ex, int fd) {
  return ipc::make_shared_pipe(ex, brimvale::platform::PipeHandle(fd), brimvale::platform::PeerCredentials{});
}

udp::endpoint direct_bench_parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)))};
}

std::vector<brimvale::Bytes> make_payloads(const BenchConfig& config) {
  // A handful of distinct frames is enough: nothing on the way compresses or caches them.
  std::mt19937 random(7);
  std::vector<brimvale::Bytes> payloads(8);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    brimvale::Bytes& p = payloads[i];
    p.resize(config.frame_bytes);
    for (auto& b : p) b = static_cast<std::uint8_t>(random());
    p[0] = 0, p[1] = 0, p[2] = 0, p[3] = 1;
    p[4] = i == 0 ? 0x65 : 0x41;  // IDR slice first, then non-IDR slices
  }
  return payloads;
}

awaitable<void> bench_agent_sends_frame(ipc::PipeWriter& writer, const proto::agent_event::Frame& frame) {
  const brimvale::Bytes body = proto::encode_agent_frame_body(frame);
  std::uint8_t word[4];
  brimvale::store_be32(word, static_cast<std::uint32_t>(body.size()) | proto::kAgentBinaryFrameFlag);
  co_await writer.write_all(std::span<const std::uint8_t>(word, 4), std::span<const std::uint8_t>(body));
}

// Reads what the session asks of the agent (settings, keyframe requests) so its writes never block.
awaitable<void> drain_agent(ipc::SharedPipe& agent) {
  try {
    for (;;) (void)co_await ipc::read_pipe_frame(agent.reader);
  } catch (const std::exception&) {
  }
}

// Writes the frames at the configured rate, noting when each was started.
awaitable<void> pace_frames(ipc::SharedPipe& agent, const BenchConfig& config,
                            const std::vector<brimvale::Bytes>& payloads, std::vector<Clock::time_point>& sent) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / config.fps);
  auto next = Clock::now();
  for (std::size_t i = 0; i < config.frames; ++i) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += period;
    const proto::agent_event::Frame frame{i, i == 0, payloads[i == 0 ? 0 : 1 + i % (payloads.size() - 1)]};
    sent[i] = Clock::now();
    co_await bench_agent_sends_frame(agent.writer, frame);
  }
}

awaitable<void> measure_path(bool direct_path, const BenchConfig& config, const std::vector<brimvale::Bytes>& payloads,
                             PathResult& out) {
  auto ex = co_await asio::this_coro::executor;
  brimvale::testing::BrokeringRelay relay(ex);
  auto hub = session::new_code_session_hub();
  auto [shutdown_tx, shutdown_rx] = runtime::watch_channel(false);
  auto [status_tx, status_rx] = runtime::watch_channel(session::HostStatus{});
  auto [agent_tx, agent_rx] = pipe::make_agent_channel();
  runtime::BlockingPool pool(2);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw brimvale::Error("socketpair failed");
  auto service_end = direct_bench_pipe_end(ex, ends[0]);
  auto agent = direct_bench_pipe_end(ex, ends[1]);
  session::RelaySessionArgs args{.relay_addr = relay.address(),
                                 .relay_tls_fingerprint = relay.fingerprint_hex(),
                                 .password = std::string(kDirectBenchPassword),
                                 .agent = pipe::AgentConnection{std::move(service_end.reader),
                                                                std::move(service_end.writer), 1}};
  session::RelaySessionEnv env{.agent_channel = &agent_rx,
                               .shutdown = shutdown_rx,
                               .host_status = status_tx,
                               .code_events = hub.code_events,
                               .code_state = hub.code_state,
                               .host_fingerprint = std::string(64, 'f'),
                               .interfaces = [] { return std::vector<asio::ip::address>{}; },
                               .blocking_pool = &pool,
                               .spawn_input_dispatcher = [](const asio::any_io_executor&) {
                                 return session::make_input_dispatcher_channel().first;
                               }};
  auto running = runtime::spawn(ex, session::run_relay_session(std::move(args), std::move(env)));
  auto drain = runtime::spawn(ex, drain_agent(agent));
  (void)co_await relay.next_registration();
  auto viewer =
      co_await brimvale::testing::PairingViewer::join(relay, "123456789", std::string(kDirectBenchPassword));

  if (direct_path) {
    // Answer the host's dial, then connect in: the probe ends at once and keeps our connection.
    auto attempt = co_await viewer.link.endpoint.accept_incoming();
    if (!attempt) throw brimvale::Error("viewer endpoint stopped accepting");
    transport::Connection host_dialled = co_await attempt->accept();
    transport::Connection direct = co_await viewer.link.endpoint.connect(
        direct_bench_parse_address(viewer.host.addr), std::string(transport::kPeerServerName));
    (void)co_await host_dialled.closed();
    for (;;) {
      const auto frame = co_await viewer.read_frame();
      if (frame.flags == brimvale::host_engine::kVideoFlagSwapMarker) break;
      ++out.other_frames;
    }
    co_await viewer.follow_direct(direct);
  }
  // On the relay path the viewer never touches its endpoint's incoming attempts: the probe finds
  // nothing and the session stays where it is. Its window is let pass first so that its dial
  // attempts do not count against the relay path.
  if (!direct_path) {
    asio::steady_timer window(ex, transport::kProbeWindow + std::chrono::seconds(1));
    co_await window.async_wait(asio::use_awaitable);
  }

  std::vector<Clock::time_point> sent(config.frames);
  out.latency.reserve(config.frames);
  const double cpu_before = process_cpu_us();
  auto pacer = runtime::spawn(ex, pace_frames(agent, config, payloads, sent));
  std::size_t received = 0;
  while (received < config.frames) {
    const auto frame = co_await viewer.read_frame();
    const auto now = Clock::now();
    if (frame.payload.size() != config.frame_bytes || frame.pts_us >= config.frames) {
      ++out.other_frames;
      continue;
    }
    out.latency.push_back(now - sent[frame.pts_us]);
    // A frame the session dropped is not waited for: the last one ends the path.
    received = frame.pts_us + 1;
  }
  co_await pacer.join();
  out.cpu_us = process_cpu_us() - cpu_before;

  viewer.link.conn.close(0, "viewer done");
  if (viewer.direct) viewer.direct.close(0, "viewer done");
  shutdown_tx.send(true);
  (void)co_await running.join();
  // The agent's end is ours: stop reading it rather than wait for the session's end to close.
  drain.abort();
  try {
    co_await drain.join();
  } catch (const std::exception&) {
  }
}

struct Summary {
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

Summary summarise(std::vector<Clock::duration> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto at = [&](double q) { return ms(samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]); };
  return {at(0.50), at(0.99), ms(samples.back())};
}

}  // namespace

int main(int argc, char** argv) {
  BenchConfig config;
  if (argc > 1) config.frames = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
  if (argc > 2) config.frame_bytes = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
  if (argc > 3) config.fps = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  if (config.frames == 0 || config.frame_bytes < 8 || config.fps == 0) {
    std::fprintf(stderr, "usage: direct_path_video_bench [frames > 0] [frame bytes >= 8] [fps > 0]\n");
    return 2;
  }
  const auto payloads = make_payloads(config);
  PathResult relay_path;
  PathResult direct_path;
  brimvale::testing::run_async(
      [&]() -> awaitable<void> {
        co_await measure_path(false, config, payloads, relay_path);
        co_await measure_path(true, config, payloads, direct_path);
      },
      2, std::chrono::seconds(600));

  std::printf("%zu frames of %zu bytes at %u fps per path\n", config.frames, config.frame_bytes, config.fps);
  std::printf("%-8s %9s %9s %9s %9s %9s %15s\n", "path", "frames", "lost", "p50 ms", "p99 ms", "max ms",
              "CPU us/frame");
  for (const auto& [name, r] : {std::pair<const char*, const PathResult&>{"relay", relay_path},
                                std::pair<const char*, const PathResult&>{"direct", direct_path}}) {
    const Summary s = summarise(r.latency);
    std::printf("%-8s %9zu %9zu %9.2f %9.2f %9.2f %15.1f\n", name, r.latency.size(), config.frames - r.latency.size(),
                s.p50_ms, s.p99_ms, s.max_ms, r.cpu_us / static_cast<double>(config.frames));
  }
  return 0;
}
