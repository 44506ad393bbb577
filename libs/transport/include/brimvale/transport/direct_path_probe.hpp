#pragma once
// The host's half of the direct path to a viewer: on the session's own QUIC endpoint it dials every
// viewer candidate and, at the same time, waits for the viewer to connect in, both for a fixed
// window, and keeps at most one connection.
//
// Threads: the probe runs inside the calling coroutine (which should run on a strand, as selects
// require); the dial attempts run as tasks of their own on the same threads. The endpoint is shared
// with the session's relay connection, which keeps running meanwhile.
//
// Who may connect in: only an attempt whose remote socket address equals a candidate (address and
// port, and for IPv6 flow information and scope) is accepted; every other attempt is refused with
// QUIC's refusal and the probe keeps waiting. A peer that sends from a candidate address passes this
// filter; what keeps the session's data safe from it is the end-to-end sealing, not the filter.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brimvale/transport/quic.hpp"

namespace brimvale::transport {

// The time limit of each of the probe's two branches, both measured from the moment all dial
// attempts have been started.
inline constexpr std::chrono::seconds kProbeWindow{5};

// Log lines of the probe carry this target.
inline constexpr std::string_view kProbeLogTarget = "brimvale_transport::p2p_probe";

// Which of the two branches a report is about.
enum class ProbeBranch { Dial, Accept };

// When the window passes. By default a timer of kProbeWindow from the start; tests put events in
// its place so that nothing depends on how long anything takes.
struct ProbeTiming {
  // Completes once the window that began at `start` has passed; called once per branch.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::time_point start)> window;
  // Told when a branch has ended and whether it holds a connection (may be empty).
  std::function<void(ProbeBranch branch, bool connected)> branch_ended;
};

// What one probe found: the connection it keeps, and what its log line reports.
struct ProbeOutcome {
  std::optional<Connection> connection;
  // "accepted", "fallback-dialed", "accepted-only" or "neither"; empty when there was no candidate.
  std::string_view picked;
  std::size_t candidates = 0;  // distinct ones
  std::chrono::milliseconds elapsed{0};
};

// Dials one candidate from `endpoint` with the endpoint's client configuration and the server name
// "peer" (so a relay pin is not applied, while the handshake signature still is), and waits for the
// handshake. Throws the endpoint's error (an immediate refusal, e.g. an address family the socket
// cannot reach, or a failed handshake). No time limit of its own: cancel it.
boost::asio::awaitable<Connection> dial_candidate(const QuicEndpoint& endpoint, boost::asio::ip::udp::endpoint candidate);

// The probe: candidates sorted and de-duplicated; none left gives nothing at once and logs nothing.
// Otherwise every candidate is dialled in parallel while incoming attempts from candidates are
// awaited, each branch for at most the window; both branches always run to their end. An accepted
// connection wins over a dialled one, which is then closed with code 0 and reason "not chosen".
// Never throws; logs one info line (target kProbeLogTarget) with the outcome.
boost::asio::awaitable<std::optional<Connection>> probe_direct_path(QuicEndpoint endpoint,
                                                                    std::vector<boost::asio::ip::udp::endpoint> candidates);
// The same with another timing, telling everything it found.
boost::asio::awaitable<ProbeOutcome> probe_direct_path(QuicEndpoint endpoint,
                                                       std::vector<boost::asio::ip::udp::endpoint> candidates,
                                                       ProbeTiming timing);

}  // namespace brimvale::transport
