#include "brimvale/transport/direct_path_probe.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/channel_end.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/spawn.hpp"

namespace brimvale::transport {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;
using ProbeClock = std::chrono::steady_clock;

// Address and port, and for IPv6 also flow information and scope: a viewer that connects in must
// come from exactly a place the relay named.
bool probe_same_socket_address(const udp::endpoint& a, const udp::endpoint& b) {
  if (a != b) return false;
  if (!a.address().is_v6()) return true;
  sockaddr_in6 sa{};
  sockaddr_in6 sb{};
  std::memcpy(&sa, a.data(), sizeof sa);
  std::memcpy(&sb, b.data(), sizeof sb);
  return sa.sin6_flowinfo == sb.sin6_flowinfo && sa.sin6_scope_id == sb.sin6_scope_id;
}

std::string probe_address_text(const udp::endpoint& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

asio::awaitable<void> probe_timer_window(ProbeClock::time_point start) {
  asio::steady_timer timer(co_await asio::this_coro::executor, start + kProbeWindow);
  co_await timer.async_wait(asio::use_awaitable);
}

// The dial branch's result from one attempt: its connection, or nothing when it failed.
using DialResult = std::optional<Connection>;

asio::awaitable<void> probe_dial_task(QuicEndpoint endpoint, udp::endpoint candidate,
                                      runtime::MpscSender<DialResult> results) {
  DialResult result;
  try {
    result = co_await dial_candidate(endpoint, candidate);
  } catch (...) {
    // A failed or cancelled attempt only narrows the probe to the others.
  }
  // With the probe gone, a late connection is closed by being dropped here.
  (void)results.try_send(std::move(result));
}

// Waits for the first attempt that connects; nothing when every attempt failed.
asio::awaitable<DialResult> probe_first_dialled(runtime::MpscReceiver<DialResult>& results, std::size_t attempts) {
  for (std::size_t left = attempts; left > 0; --left) {
    std::optional<DialResult> result = co_await results.recv();
    if (!result) break;
    if (*result) co_return std::move(*result);
  }
  co_return DialResult{};
}

// Waits for an attempt from a candidate, refusing the others, and for its handshake: the first
// candidate attempt decides (a failed handshake gives nothing).
asio::awaitable<DialResult> probe_first_accepted(const QuicEndpoint& endpoint,
                                                 const std::vector<udp::endpoint>& candidates) {
  for (;;) {
    std::optional<Incoming> attempt;
    try {
      attempt = co_await endpoint.accept_incoming();
    } catch (...) {
      co_return DialResult{};
    }
    if (!attempt) co_return DialResult{};
    const udp::endpoint from = attempt->remote_endpoint();
    const bool known = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const udp::endpoint& c) { return probe_same_socket_address(c, from); });
    if (!known) {
      attempt->refuse();
      continue;
    }
    DialResult accepted;
    try {
      accepted = co_await attempt->accept();
    } catch (...) {
      accepted.reset();
    }
    co_return accepted;
  }
}

// One branch limited by the window; never throws.
asio::awaitable<DialResult> probe_within_window(asio::awaitable<DialResult> work, const ProbeTiming& timing,
                                                ProbeClock::time_point start, ProbeBranch branch) {
  DialResult result;
  try {
    auto first = co_await (std::move(work) || timing.window(start));
    if (first.index() == 0) result = std::move(std::get<0>(first));
  } catch (...) {
    result.reset();
  }
  if (timing.branch_ended) timing.branch_ended(branch, result.has_value());
  co_return result;
}

}  // namespace

asio::awaitable<Connection> dial_candidate(const QuicEndpoint& endpoint, udp::endpoint candidate) {
  co_return co_await endpoint.connect(candidate, std::string(kPeerServerName));
}

asio::awaitable<std::optional<Connection>> probe_direct_path(QuicEndpoint endpoint,
                                                             std::vector<udp::endpoint> candidates) {
  ProbeOutcome outcome = co_await probe_direct_path(std::move(endpoint), std::move(candidates), ProbeTiming{});
  co_return std::move(outcome.connection);
}

asio::awaitable<ProbeOutcome> probe_direct_path(QuicEndpoint endpoint, std::vector<udp::endpoint> candidates,
                                                ProbeTiming timing) {
  if (!timing.window) timing.window = probe_timer_window;
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end(), probe_same_socket_address), candidates.end());
  ProbeOutcome outcome;
  if (candidates.empty()) co_return outcome;
  const auto started = ProbeClock::now();
  outcome.candidates = candidates.size();

  const auto ex = co_await asio::this_coro::executor;
  auto [results_tx, results_rx] = runtime::unbounded_channel<DialResult>();
  std::vector<runtime::JoinHandle<void>> dials;
  dials.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    dials.push_back(runtime::spawn(ex, probe_dial_task(endpoint, candidate, results_tx)));
  }
  runtime::done_sending(std::move(results_tx));
  const auto window_start = ProbeClock::now();

  // Both branches run to their own end: a quick dial does not cut the wait for the viewer short.
  auto [dialled, accepted] =
      co_await (probe_within_window(probe_first_dialled(results_rx, candidates.size()), timing, window_start,
                                    ProbeBranch::Dial) &&
                probe_within_window(probe_first_accepted(endpoint, candidates), timing, window_start,
                                    ProbeBranch::Accept));
  // Attempts still running are cancelled; one that connects late drops its connection.
  for (const auto& dial : dials) dial.abort();

  if (dialled && accepted) {
    dialled->close(0, "not chosen");
    outcome.connection = std::move(accepted);
    outcome.picked = "accepted";
  } else if (dialled) {
    outcome.connection = std::move(dialled);
    outcome.picked = "fallback-dialed";
  } else if (accepted) {
    outcome.connection = std::move(accepted);
    outcome.picked = "accepted-only";
  } else {
    outcome.picked = "neither";
  }
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ProbeClock::now() - started);

  if (outcome.connection) {
    BV_LOG_INFO(kProbeLogTarget, "direct QUIC path established (multi-candidate)",
                log::display("peer", probe_address_text(outcome.connection->remote_endpoint())),
                log::field("candidates", outcome.candidates), log::field("elapsed_ms", outcome.elapsed.count()),
                log::field("picked", outcome.picked));
  } else {
    BV_LOG_INFO(kProbeLogTarget, "direct QUIC path unavailable — staying on relay",
                log::field("candidates", outcome.candidates), log::field("elapsed_ms", outcome.elapsed.count()));
  }
  co_return outcome;
}

}  // namespace brimvale::transport
