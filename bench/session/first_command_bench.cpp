// How soon a relay session asks the agent for the viewer's first picture: from the moment the
// test viewer's pairing completes (the brokering relay has told the host, and then the viewer)
// to the moment the fake agent has read the session's first command from its socket. Each run
// is a whole relay session on loopback (registration, pairing, the session's set-up), ended by
// shutdown before the next one starts.
//
// Prints the first command's kind and the p50, p90 and p99 of the delay over the runs, in
// microseconds. Usage: first_command_bench [runs]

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
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/relay.hpp"
#include "bench_relay_session.hpp"
#include "win/pipe/agent_pipe.hpp"
#include "win/session/agent_writer.hpp"
#include "win/session/relay_session.hpp"

namespace {

namespace asio = boost::asio;
namespace session = brimvale::host_service::win::session;
namespace ipc = brimvale::ipc;
namespace proto = brimvale::proto;
namespace runtime = brimvale::runtime;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBenchPassword = "benchpw1";

struct Results {
  std::vector<Clock::duration> delays;
  std::string first_kind;
};

// One relay session: the time from the viewer's pairing to the agent's first command.
awaitable<void> one_run(brimvale::testing::BrokeringRelay& relay, runtime::BlockingPool& pool, Results& out) {
  brimvale::bench::BenchRelaySession run(co_await asio::this_coro::executor, relay, kBenchPassword, pool);
  (void)co_await relay.next_registration();
  auto viewer = co_await brimvale::testing::PairingViewer::join(relay, "123456789", std::string(kBenchPassword));
  const auto paired = Clock::now();
  const brimvale::Bytes body = co_await ipc::read_pipe_frame(run.agent.reader);
  out.delays.push_back(Clock::now() - paired);
  if (out.first_kind.empty()) {
    out.first_kind = session::agent_bound_tag(ipc::decode_pipe_json<proto::AgentBound>(body));
  }
  co_await run.finish();
}

double at_us(const std::vector<Clock::duration>& sorted, double q) {
  const auto index = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
  return std::chrono::duration<double, std::micro>(sorted[index]).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t runs = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 200;
  if (runs == 0) {
    std::fprintf(stderr, "usage: first_command_bench [runs > 0]\n");
    return 2;
  }
  Results results;
  brimvale::testing::run_async(
      [&]() -> awaitable<void> {
        brimvale::testing::BrokeringRelay relay(co_await asio::this_coro::executor);
        runtime::BlockingPool pool(2);
        for (std::size_t i = 0; i < runs; ++i) co_await one_run(relay, pool, results);
      },
      2, std::chrono::seconds(600));
  std::sort(results.delays.begin(), results.delays.end());
  std::printf("runs: %zu, the agent's first command: %s\n", runs, results.first_kind.c_str());
  std::printf("viewer paired -> agent reads its first command: p50 %.1f us, p90 %.1f us, p99 %.1f us\n",
              at_us(results.delays, 0.50), at_us(results.delays, 0.90), at_us(results.delays, 0.99));
  return 0;
}
