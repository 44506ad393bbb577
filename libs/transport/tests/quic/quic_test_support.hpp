#pragma once
// Helpers shared by the QUIC tests: environment overrides, checkable byte patterns, time limits.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "brimvale/testing/async_sleep.hpp"
#include "brimvale/testing/relay.hpp"
#include "brimvale/transport/quic.hpp"
#include "brimvale/transport/quic_config.hpp"

namespace brimvale::transport::quic_test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

inline constexpr auto kTuple = asio::as_tuple(use_awaitable);

// Installs the transport settings of the given variable values for the life of the guard, as a
// program's main would from its environment; the settings before it come back afterwards.
class SettingsGuard {
 public:
  SettingsGuard(std::optional<std::string> keep_alive, std::optional<std::string> idle_timeout)
      : old_(installed_transport_settings()) {
    install_transport_settings(transport_config(keep_alive, idle_timeout));
  }
  ~SettingsGuard() { install_transport_settings(old_); }
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;

 private:
  TransportSettings old_;
};

// The byte at `pos` of stream pattern `seed`: every position differs from its neighbours, so a
// lost, repeated or reordered chunk shows.
inline std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
inline void fill_pattern(std::span<std::uint8_t> out, std::uint64_t seed, std::uint64_t offset) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t pos = offset + i;
    out[i] = static_cast<std::uint8_t>(splitmix(seed * 0x100000001B3ull + (pos >> 3)) >> ((pos & 7) * 8));
  }
}

// Writes `total` bytes of pattern `seed` in writes of `chunk` bytes, then finishes the stream.
inline awaitable<void> send_pattern(SendStream& out, std::uint64_t seed, std::uint64_t total,
                                    std::size_t chunk = 64 * 1024) {
  std::vector<std::uint8_t> buf(chunk);
  for (std::uint64_t sent = 0; sent < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
    fill_pattern(std::span(buf.data(), n), seed, sent);
    auto [ec, written] = co_await asio::async_write(out, asio::buffer(buf.data(), n), kTuple);
    if (ec) throw std::runtime_error("send_pattern: " + out.describe_error(ec));
    sent += written;
  }
  out.finish();
}

// Reads to the end, checking every byte against pattern `seed`; returns how many arrived.
inline awaitable<std::uint64_t> receive_pattern(RecvStream& in, std::uint64_t seed) {
  std::vector<std::uint8_t> buf(80 * 1024);
  std::vector<std::uint8_t> want(buf.size());
  std::uint64_t got = 0;
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      fill_pattern(std::span(want.data(), n), seed, got);
      for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] != want[i]) throw std::runtime_error(fmt::format("pattern {}: wrong byte at offset {}", seed, got + i));
      }
      got += n;
    }
    if (ec == asio::error::eof) co_return got;
    if (ec) throw std::runtime_error("receive_pattern: " + in.describe_error(ec));
  }
}

// Tasks that start at once and are awaited together; the first failure is rethrown by wait().
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex) : done_(ex, 100000) {}
  void spawn(awaitable<void> task) {
    ++spawned_;
    asio::co_spawn(done_.get_executor(), std::move(task),
                   [this](std::exception_ptr e) { done_.try_send(boost::system::error_code{}, e); });
  }
  awaitable<void> wait() {
    std::exception_ptr first;
    for (; spawned_ > 0; --spawned_) {
      auto e = co_await done_.async_receive(use_awaitable);
      if (e && !first) first = e;
    }
    if (first) std::rethrow_exception(first);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)> done_;
  std::size_t spawned_ = 0;
};

using ::brimvale::testing::sleep_for;

// A server endpoint (the test relay) and a client endpoint pinned to it, connected.
struct Pair {
  std::unique_ptr<testing::TestRelay> relay;
  QuicEndpoint client_endpoint;
  Connection server;
  Connection client;
};

inline awaitable<Pair> connect_pair() {
  auto ex = co_await asio::this_coro::executor;
  Pair p;
  p.relay = std::make_unique<testing::TestRelay>(ex);
  p.client_endpoint = make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0}, p.relay->fingerprint());
  auto [server, client] =
      co_await (p.relay->accept_connection() && p.client_endpoint.connect(p.relay->endpoint(), "localhost"));
  p.server = std::move(server);
  p.client = std::move(client);
  co_return p;
}

}  // namespace brimvale::transport::quic_test
