#pragma once
// The host's QUIC connection to its relay: name resolution, the pinned client endpoint, the
// handshake and the primary stream, and the watchers that report when a connection closes.
//
// Threads: every call may come from any thread; the coroutines run on the caller's executor
// (the endpoint keeps its own strand). Lifetimes: the endpoint must outlive the connection; the
// caller keeps all three for the session. A failed call leaves nothing behind.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brimvale/transport/quic.hpp"

namespace brimvale::host_engine {

struct RelayConnection {
  transport::QuicEndpoint endpoint;
  transport::Connection connection;
  transport::BiStream primary;
};

// Resolves a host and a port to socket addresses in the resolver's order; throws on failure.
using RelayResolver = std::function<boost::asio::awaitable<std::vector<boost::asio::ip::udp::endpoint>>(
    std::string host, std::string port)>;

// The system's resolver (getaddrinfo on Asio's own resolver thread, never on a worker).
boost::asio::awaitable<std::vector<boost::asio::ip::udp::endpoint>> system_resolve(std::string host, std::string port);

// Resolves `relay_addr` ("host:port", "[v6]:port"), prefers the first IPv4 address, checks the
// fingerprint (64 hex digits, either case), binds a client endpoint to the unspecified address of
// the chosen family, connects with server name "localhost" pinned to the fingerprint, starts
// watch_relay_connection and opens the primary stream. Throws Error: "DNS lookup for <addr>" (with
// the resolver's error), "no addresses resolved for <addr>", "... None fingerprint" when absent,
// the fingerprint's parse error, or the endpoint's, the handshake's (a FingerprintMismatch stays in
// the chain) or the stream's error. No endpoint is built before the fingerprint parses.
boost::asio::awaitable<RelayConnection> connect_relay(std::string relay_addr,
                                                      std::optional<std::string> fingerprint_hex);
// The same with another resolver (tests).
boost::asio::awaitable<RelayConnection> connect_relay(std::string relay_addr,
                                                      std::optional<std::string> fingerprint_hex,
                                                      RelayResolver resolve);

// Detached: holds its own handle on the connection until it closes, then logs INFO
// "relay QUIC connection closed" (or "direct (P2P) QUIC connection closed") with the reason.
void watch_relay_connection(transport::Connection connection);
void watch_direct_connection(transport::Connection connection);

// The standard text of a socket address: "192.0.2.1:4433" or "[2001:db8::1]:4433".
std::string socket_address_text(const boost::asio::ip::udp::endpoint& address);

}  // namespace brimvale::host_engine
