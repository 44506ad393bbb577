#include "brimvale/host_engine/relay_connection.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/log_target.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/transport/quic_pinning.hpp"

namespace brimvale::host_engine {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

struct RelayHostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; the port must be a decimal number that fits 16 bits.
RelayHostPort split_relay_addr(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) throw Error("invalid socket address");
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) throw Error("invalid port value");
  return {std::string(host), std::string(port)};
}

// Waits for the close and reports it once; the handle it holds keeps the connection open
// until either side closes it or it times out.
asio::awaitable<void> log_connection_close(transport::Connection connection, bool direct) {
  const transport::CloseInfo info = co_await connection.closed();
  if (direct) {
    BV_LOG_INFO(kEngineLogTarget, "direct (P2P) QUIC connection closed", log::display("reason", info.describe()));
  } else {
    BV_LOG_INFO(kEngineLogTarget, "relay QUIC connection closed", log::display("reason", info.describe()));
  }
}

void start_close_watch(transport::Connection connection, bool direct) {
  auto executor = connection.get_executor();
  // Detached: it holds its own handle on the connection and ends once the connection has closed.
  asio::co_spawn(executor, log_connection_close(std::move(connection), direct), asio::detached);
}

}  // namespace

std::string socket_address_text(const udp::endpoint& address) {
  const auto ip = address.address();
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(address.port());
  return ip.to_string() + ":" + std::to_string(address.port());
}

asio::awaitable<std::vector<udp::endpoint>> system_resolve(std::string host, std::string port) {
  // Asio runs getaddrinfo on its own resolver thread, so no worker thread blocks on it.
  udp::resolver resolver(co_await asio::this_coro::executor);
  const auto results = co_await resolver.async_resolve(host, port, udp::resolver::flags(), asio::use_awaitable);
  std::vector<udp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

asio::awaitable<RelayConnection> connect_relay(std::string relay_addr, std::optional<std::string> fingerprint_hex) {
  co_return co_await connect_relay(std::move(relay_addr), std::move(fingerprint_hex), RelayResolver(system_resolve));
}

asio::awaitable<RelayConnection> connect_relay(std::string relay_addr, std::optional<std::string> fingerprint_hex,
                                               RelayResolver resolve) {
  std::vector<udp::endpoint> resolved;
  try {
    auto [host, port] = split_relay_addr(relay_addr);
    resolved = co_await resolve(std::move(host), std::move(port));
  } catch (...) {
    rethrow_with_context("DNS lookup for " + relay_addr);
  }
  // IPv4 first, each family in the resolver's order.
  std::stable_partition(resolved.begin(), resolved.end(), [](const udp::endpoint& e) { return e.address().is_v4(); });
  if (resolved.empty()) throw Error("no addresses resolved for " + relay_addr);
  const udp::endpoint chosen = resolved.front();

  if (!fingerprint_hex) throw Error("connect_relay: relay TLS fingerprint absent (None fingerprint)");
  const transport::Fingerprint pin = transport::parse_fingerprint_hex(*fingerprint_hex);

  // Bound to the chosen family's unspecified address, so that an IPv6-only relay is reachable.
  const udp::endpoint bind = chosen.address().is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
  RelayConnection out;
  out.endpoint = transport::make_relay_endpoint(co_await asio::this_coro::executor, bind, pin);

  BV_LOG_INFO(kEngineLogTarget, "connecting to relay", log::display("relay_addr", socket_address_text(chosen)));
  out.connection = co_await out.endpoint.connect(chosen, "localhost");
  watch_relay_connection(out.connection);
  try {
    out.primary = co_await out.connection.open_bi();
  } catch (...) {
    // The watcher holds a handle too: close so that nothing of the attempt stays open.
    out.connection.close(0, "");
    throw;
  }
  co_return out;
}

void watch_relay_connection(transport::Connection connection) { start_close_watch(std::move(connection), false); }

void watch_direct_connection(transport::Connection connection) { start_close_watch(std::move(connection), true); }

}  // namespace brimvale::host_engine
