// Latency of one viewer input event through a whole relay session: the test viewer seals a key
// event and writes it on its primary stream; it crosses the brokering relay over QUIC on loopback,
// is opened by the engine's relay reader, routed by the service relay reader (no dispatcher
// program here, so to the agent) and written by the agent writer; the clock stops when the fake
// agent has read the whole frame from its socket. One event in flight at a time.
//
// Beside it, in the same run, the same agent-pipe bytes are echoed over a plain Unix socket pair
// (write, echo, read back): the floor that local sockets alone cost.
//
// Prints p50 and p99 of both, in microseconds. Usage: relay_session_input_bench [events]

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/relay.hpp"
#include "bench_relay_session.hpp"
#include "win/pipe/agent_pipe.hpp"
#include "win/session/relay_session.hpp"

namespace {

namespace asio = boost::asio;
namespace session = brimvale::host_service::win::session;
namespace pipe = brimvale::host_service::win::pipe;
namespace ipc = brimvale::ipc;
namespace proto = brimvale::proto;
namespace runtime = brimvale::runtime;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBenchPassword = "benchpw1";

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

Percentiles percentiles(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return std::chrono::duration<double, std::micro>(samples[index]).count();
  };
  return {at(0.50), at(0.99)};
}

struct Results {
  std::vector<Clock::duration> session;
  std::vector<Clock::duration> echo;
  std::size_t frame_bytes = 0;
};

awaitable<void> measure(std::size_t events, Results& out) {
  auto ex = co_await asio::this_coro::executor;
  brimvale::testing::BrokeringRelay relay(ex);
  runtime::BlockingPool pool(2);
  brimvale::bench::BenchRelaySession run(ex, relay, kBenchPassword, pool);
  ipc::SharedPipe& agent = run.agent;
  (void)co_await relay.next_registration();
  auto viewer = co_await brimvale::testing::PairingViewer::join(relay, "123456789", std::string(kBenchPassword));

  const proto::InputEvent key(proto::input_event::Key{proto::KeyCode::KeyA, true, {}, false});
  // The agent's settings come first; the first key marks the start.
  co_await viewer.send_input(key);
  for (;;) {
    const brimvale::Bytes body = co_await ipc::read_pipe_frame(agent.reader);
    if (std::holds_alternative<proto::agent_bound::InjectInput>(ipc::decode_pipe_json<proto::AgentBound>(body))) {
      out.frame_bytes = body.size() + 4;
      break;
    }
  }

  out.session.reserve(events);
  for (std::size_t i = 0; i < events; ++i) {
    const auto start = Clock::now();
    co_await viewer.send_input(key);
    (void)co_await ipc::read_pipe_frame(agent.reader);
    out.session.push_back(Clock::now() - start);
  }
  co_await run.finish();

  // The same bytes over a plain Unix socket pair, echoed back.
  auto [near, far] = brimvale::bench::socket_pair(ex);
  const std::string payload(out.frame_bytes - 4, 'x');
  auto echo = runtime::spawn(ex, [](ipc::SharedPipe far, std::size_t n) -> awaitable<void> {
    for (std::size_t i = 0; i < n; ++i) {
      const brimvale::Bytes body = co_await ipc::read_pipe_frame(far.reader);
      co_await ipc::write_pipe_frame(far.writer, std::string(body.begin(), body.end()));
    }
  }(std::move(far), events));
  out.echo.reserve(events);
  for (std::size_t i = 0; i < events; ++i) {
    const auto start = Clock::now();
    co_await ipc::write_pipe_frame(near.writer, payload);
    (void)co_await ipc::read_pipe_frame(near.reader);
    out.echo.push_back(Clock::now() - start);
  }
  co_await echo.join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 10'000;
  if (events == 0) {
    std::fprintf(stderr, "usage: relay_session_input_bench [events > 0]\n");
    return 2;
  }
  Results results;
  brimvale::testing::run_async([&]() -> awaitable<void> { co_await measure(events, results); }, 2,
                               std::chrono::seconds(600));
  const Percentiles session_p = percentiles(results.session);
  const Percentiles echo_p = percentiles(results.echo);
  std::printf("events: %zu, agent frame: %zu bytes\n", events, results.frame_bytes);
  std::printf("viewer -> relay -> session -> agent socket (one way): p50 %.1f us, p99 %.1f us\n", session_p.p50_us,
              session_p.p99_us);
  std::printf("plain Unix socket echo of the same bytes (round trip): p50 %.1f us, p99 %.1f us\n", echo_p.p50_us,
              echo_p.p99_us);
  return 0;
}
