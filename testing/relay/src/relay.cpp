#include "brimvale/testing/relay.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/hex.hpp"

namespace brimvale::testing {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using transport::BiStream;
using transport::Connection;
using udp = asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);

// The relay dials nobody, but an endpoint always carries a client verifier: pin nothing real.
std::shared_ptr<const transport::ServerCertVerifier> unused_client_verifier() {
  return std::make_shared<transport::FingerprintVerifier>(std::nullopt, transport::Fingerprint{});
}

awaitable<void> forward_streams(Connection from, Connection to) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    BiStream a;
    BiStream b;
    try {
      a = co_await from.accept_bi();
      b = co_await to.open_bi();
    } catch (const std::exception&) {
      co_return;  // one side is gone; splice notices through closed()
    }
    asio::co_spawn(ex, pipe_stream(std::move(a.recv), std::move(b.send)), asio::detached);
    asio::co_spawn(ex, pipe_stream(std::move(b.recv), std::move(a.send)), asio::detached);
  }
}

}  // namespace

awaitable<std::vector<std::uint8_t>> read_raw_frame(transport::RecvStream& stream, std::size_t max_len) {
  std::uint8_t prefix[4];
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), kTuple);
  if (ec) throw Error(fmt::format("read frame length: {}", stream.describe_error(ec)));
  const std::size_t len = load_be32(prefix);
  if (len > max_len) throw Error(fmt::format("frame of {} bytes exceeds {}", len, max_len));
  std::vector<std::uint8_t> payload(len);
  if (len > 0) {
    auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(payload), kTuple);
    if (ec2) throw Error(fmt::format("read frame payload ({} bytes): {}", len, stream.describe_error(ec2)));
  }
  co_return payload;
}

awaitable<std::string> read_raw_frame_text(transport::RecvStream& stream, std::size_t max_len) {
  auto bytes = co_await read_raw_frame(stream, max_len);
  co_return std::string(bytes.begin(), bytes.end());
}

awaitable<void> write_raw_frame(transport::SendStream& stream, std::span<const std::uint8_t> payload) {
  std::uint8_t prefix[4];
  store_be32(prefix, static_cast<std::uint32_t>(payload.size()));
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix), asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(stream, bufs, kTuple);
  if (ec) throw Error(fmt::format("write frame: {}", stream.describe_error(ec)));
}

awaitable<void> write_raw_frame(transport::SendStream& stream, std::string_view payload) {
  co_await write_raw_frame(stream, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

awaitable<void> pipe_stream(transport::RecvStream from, transport::SendStream to) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      if (wec) {
        from.stop(0);
        co_return;
      }
    }
    if (ec == asio::error::eof) {
      to.finish();
      co_return;
    }
    if (ec) {
      to.reset(0);
      co_return;
    }
  }
}

TestRelay::TestRelay(asio::any_io_executor executor)
    : endpoint_(transport::make_quic_endpoint(std::move(executor), udp::endpoint(asio::ip::address_v4::loopback(), 0),
                                              unused_client_verifier())) {}

udp::endpoint TestRelay::endpoint() const { return endpoint_.local_endpoint(); }

transport::Fingerprint TestRelay::fingerprint() const {
  return transport::certificate_fingerprint(endpoint_.certificate_der());
}

std::string TestRelay::fingerprint_hex() const { return hex_encode(fingerprint()); }

awaitable<Connection> TestRelay::accept_connection() { co_return co_await endpoint_.accept(); }

awaitable<RelayPeer> TestRelay::accept_peer() {
  RelayPeer peer;
  peer.conn = co_await endpoint_.accept();
  peer.primary = co_await peer.conn.accept_bi();
  co_return peer;
}

awaitable<void> TestRelay::splice(RelayPeer host, RelayPeer viewer) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, pipe_stream(std::move(host.primary.recv), std::move(viewer.primary.send)), asio::detached);
  asio::co_spawn(ex, pipe_stream(std::move(viewer.primary.recv), std::move(host.primary.send)), asio::detached);
  asio::co_spawn(ex, forward_streams(host.conn, viewer.conn), asio::detached);
  asio::co_spawn(ex, forward_streams(viewer.conn, host.conn), asio::detached);
  auto first = co_await (host.conn.closed() || viewer.conn.closed());
  const bool host_closed = first.index() == 0;
  const transport::CloseInfo info = host_closed ? std::get<0>(first) : std::get<1>(first);
  (host_closed ? viewer.conn : host.conn).close(0, info.describe());
}

awaitable<TestViewer> TestViewer::connect(asio::any_io_executor executor, udp::endpoint relay,
                                          const transport::Fingerprint& relay_pin) {
  TestViewer viewer;
  viewer.endpoint = transport::make_relay_endpoint(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0), relay_pin);
  viewer.conn = co_await viewer.endpoint.connect(relay, "localhost");
  viewer.primary = co_await viewer.conn.open_bi();
  co_return viewer;
}

void run_async(std::function<awaitable<void>()> body, int threads, std::chrono::seconds limit) {
  asio::io_context ioc(threads);
  std::exception_ptr failure;
  std::atomic<bool> body_done{false};
  // The body and what it spawns share a strand, as coroutines that select with awaitable operators
  // must on a pool of threads; endpoints still run on their own strands over all the threads.
  asio::co_spawn(asio::make_strand(ioc), body(), [&](std::exception_ptr e) {
    failure = e;
    body_done = true;
  });
  std::mutex m;
  std::condition_variable cv;
  bool all_done = false;
  std::atomic<bool> timed_out{false};
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return all_done; })) {
      timed_out = true;
      ioc.stop();
    }
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  {
    std::lock_guard lock(m);
    all_done = true;
  }
  cv.notify_all();
  watchdog.join();
  if (timed_out) {
    throw Error(body_done ? "run_async: the body ended but something it started was still running at the time limit"
                          : "run_async: time limit reached");
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brimvale::testing
