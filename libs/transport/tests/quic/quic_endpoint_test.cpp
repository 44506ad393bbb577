// QUIC endpoints on loopback: pinning during the handshake, closing, time-outs.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "brimvale/transport/quic.hpp"
#include "quic_test_support.hpp"

namespace brimvale::transport {
namespace {

using namespace quic_test;
using testing::run_async;
using testing::TestRelay;
using udp = asio::ip::udp;

const udp::endpoint kLoopbackAny{asio::ip::address_v4::loopback(), 0};

std::string hex8(const Fingerprint& f) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", f[i]);
  return out;
}

TEST(QuicPinning, WrongPinFailsTheHandshakeWithTheMismatch) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    Fingerprint wrong = relay.fingerprint();
    wrong[17] ^= 0x40;
    auto client = make_relay_endpoint(ex, kLoopbackAny, wrong);
    std::string text;
    bool recognised = false;
    bool typed = false;
    auto dial = [&]() -> awaitable<void> {
      try {
        co_await client.connect(relay.endpoint(), "localhost");
      } catch (const std::exception& e) {
        text = describe(e);
        recognised = is_fingerprint_mismatch(e);
        typed = find_cause<FingerprintMismatch>(e) != nullptr && find_cause<QuicConnectionError>(e) != nullptr;
      }
    };
    // The relay answers the attempt; its accept skips the failed handshake and is still waiting.
    auto first = co_await (relay.accept_connection() || dial());
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(recognised) << text;
    EXPECT_TRUE(typed) << text;
    const std::string expected = fmt::format("relay cert fingerprint mismatch (expected {}\u2026, got {}\u2026)",
                                             hex8(wrong), hex8(relay.fingerprint()));
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(text.rfind("connect to 127.0.0.1:", 0), 0u) << text;
  });
}

TEST(QuicPinning, MalformedOrMissingFingerprintSendsNothing) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    const std::string good = relay.fingerprint_hex();
    std::string non_hex = good;
    non_hex[10] = 'z';
    const struct {
      std::optional<std::string> text;
      std::string error;
    } cases[] = {
        {std::nullopt, "make_relay_endpoint called with None fingerprint"},
        {good.substr(0, 63), "fingerprint must be 64 hex chars; got 63"},
        {good + "a", "fingerprint must be 64 hex chars; got 65"},
        {non_hex, "invalid hex char: z"},
    };
    for (const auto& c : cases) {
      std::string text;
      bool recognised_as_pin_failure = false;
      try {
        // What the relay session does: parse, build the pinned endpoint, dial.
        std::optional<Fingerprint> pin;
        if (c.text) pin = parse_fingerprint_hex(*c.text);
        auto client = make_relay_endpoint(ex, kLoopbackAny, pin);
        co_await client.connect(relay.endpoint(), "localhost");
      } catch (const std::exception& e) {
        text = describe(e);
        recognised_as_pin_failure = is_fingerprint_mismatch(e);
      }
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
      EXPECT_EQ(recognised_as_pin_failure, !c.text.has_value()) << text;
    }
    // Nothing reached the relay: not even a connection attempt.
    auto attempt = co_await (relay.quic().accept_incoming() || sleep_for(300ms));
    EXPECT_EQ(attempt.index(), 1u);
  });
}

TEST(QuicPinning, PeerNameSkipsThePinButNotKeyPossession) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    Fingerprint unrelated{};
    unrelated.fill(0xAB);
    auto client = make_relay_endpoint(ex, kLoopbackAny, unrelated);

    // "peer": any certificate is accepted as long as the server holds its key.
    auto [server_side, conn] = co_await (relay.accept_connection() && client.connect(relay.endpoint(), "peer"));
    EXPECT_FALSE(conn.close_info().has_value());
    conn.close(0, "done");

    // A server presenting someone else's certificate cannot sign for it.
    const EndpointIdentity presented = generate_endpoint_identity();
    const EndpointIdentity held = generate_endpoint_identity();
    auto impostor = make_quic_endpoint_with_identity(
        ex, kLoopbackAny, std::make_shared<FingerprintVerifier>(std::nullopt, Fingerprint{}), presented.cert_der,
        held.key_pkcs8_der);
    auto pinned_to_presented = make_relay_endpoint(ex, kLoopbackAny, certificate_fingerprint(presented.cert_der));
    auto attempts = [&]() -> awaitable<void> {
      for (auto* who : {&client, &pinned_to_presented}) {
        for (const char* name : {"peer", "localhost"}) {
          std::string text;
          try {
            co_await who->connect(impostor.local_endpoint(), name);
          } catch (const std::exception& e) {
            text = describe(e);
          }
          EXPECT_NE(text.find("TLS handshake failed"), std::string::npos) << name << ": " << text;
          if (who == &pinned_to_presented) {
            EXPECT_EQ(text.find("fingerprint mismatch"), std::string::npos) << text;
          }
        }
      }
    };
    // The impostor keeps accepting (every handshake fails) until the attempts are over.
    auto result = co_await (impostor.accept() || attempts());
    EXPECT_EQ(result.index(), 1u);
  });
}

TEST(QuicConnection, CloseCodeAndReasonReachThePeer) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    auto stream = co_await p.server.open_bi();
    co_await testing::write_raw_frame(stream.send, "waiting");
    auto client_stream = co_await p.client.accept_bi();
    co_await testing::read_raw_frame(client_stream.recv);

    p.server.close(42, "relay shutting down");
    const CloseInfo seen = co_await p.client.closed();
    EXPECT_EQ(seen.kind, CloseInfo::Kind::ApplicationClosed);
    EXPECT_EQ(seen.code, 42u);
    EXPECT_EQ(seen.reason, "relay shutting down");
    EXPECT_EQ(seen.describe(), "closed by peer: code 42 (\"relay shutting down\")");
    EXPECT_EQ(p.server.close_info().value_or(CloseInfo{CloseInfo::Kind::Reset}).kind, CloseInfo::Kind::LocallyClosed);

    // Stream operations and new streams fail with the connection's reason.
    std::uint8_t byte;
    auto [ec, n] = co_await client_stream.recv.async_read_some(asio::buffer(&byte, 1), kTuple);
    EXPECT_EQ(ec, make_error_code(QuicErrc::connection_lost));
    EXPECT_NE(client_stream.recv.describe_error(ec).find("relay shutting down"), std::string::npos);
    std::string text;
    try {
      co_await p.client.open_bi();
    } catch (const std::exception& e) {
      text = describe(e);
    }
    EXPECT_EQ(text, "closed by peer: code 42 (\"relay shutting down\")");
  });
}

TEST(QuicConnection, DroppingEveryHandleClosesWithCodeZero) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    {
      auto stream = co_await p.client.open_bi();
      co_await testing::write_raw_frame(stream.send, "x");
      auto accepted = co_await p.server.accept_bi();
      p.client = Connection();  // the stream still holds the connection
      co_await testing::read_raw_frame(accepted.recv);
      EXPECT_FALSE(p.server.close_info().has_value());
    }
    const CloseInfo seen = co_await p.server.closed();
    EXPECT_EQ(seen.kind, CloseInfo::Kind::ApplicationClosed);
    EXPECT_EQ(seen.code, 0u);
    EXPECT_EQ(seen.reason, "");
  });
}

TEST(QuicConnection, IdleTimeOutClosesASilentConnection) {
  SettingsGuard settings("600", "1");
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    const auto start = std::chrono::steady_clock::now();
    auto [server_end, client_end] = co_await (p.server.closed() && p.client.closed());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(server_end.kind, CloseInfo::Kind::TimedOut);
    EXPECT_EQ(client_end.kind, CloseInfo::Kind::TimedOut);
    EXPECT_EQ(client_end.describe(), "timed out");
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5s);
  });
}

TEST(QuicConnection, KeepAliveHoldsAnIdleConnectionOpen) {
  SettingsGuard settings("1", "2");
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    co_await sleep_for(5s);
    EXPECT_FALSE(p.client.close_info().has_value());
    EXPECT_FALSE(p.server.close_info().has_value());
    auto stream = co_await p.client.open_bi();
    co_await testing::write_raw_frame(stream.send, "still here");
    auto accepted = co_await p.server.accept_bi();
    EXPECT_EQ(co_await testing::read_raw_frame_text(accepted.recv), "still here");
  });
}

TEST(QuicEndpoint, RefusedAttemptFailsTheDial) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    auto client = make_relay_endpoint(ex, kLoopbackAny, relay.fingerprint());
    auto refuser = [&relay, &client]() -> awaitable<void> {
      auto incoming = co_await relay.quic().accept_incoming();
      EXPECT_TRUE(incoming.has_value());
      if (!incoming) co_return;
      EXPECT_EQ(incoming->remote_endpoint(), client.local_endpoint());
      incoming->refuse();
    };
    asio::co_spawn(ex, refuser(), asio::detached);
    std::string text;
    try {
      co_await client.connect(relay.endpoint(), "localhost");
    } catch (const std::exception& e) {
      text = describe(e);
    }
    EXPECT_NE(text.find("closed by peer: transport error 0x2"), std::string::npos) << text;
  });
}

TEST(QuicEndpoint, AttemptsNobodyTookAreForgottenAfterTheIdleTimeOut) {
  SettingsGuard settings(std::nullopt, "1");
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    // An attempt arrives while nobody accepts; its client gives up.
    auto early = make_relay_endpoint(ex, kLoopbackAny, relay.fingerprint());
    std::string text;
    try {
      co_await early.connect(relay.endpoint(), "localhost");
    } catch (const std::exception& e) {
      text = describe(e);
    }
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    co_await sleep_for(300ms);
    // The next caller gets the live attempt, not the abandoned one.
    auto late = make_relay_endpoint(ex, kLoopbackAny, relay.fingerprint());
    auto taker = [&]() -> awaitable<void> {
      auto incoming = co_await relay.quic().accept_incoming();
      EXPECT_TRUE(incoming.has_value());
      if (!incoming) co_return;
      EXPECT_EQ(incoming->remote_endpoint(), late.local_endpoint());
      co_await incoming->accept();
    };
    co_await (taker() && late.connect(relay.endpoint(), "localhost"));
  });
}

TEST(QuicEndpoint, OneSocketDialsAndAcceptsAtOnce) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    // The host's endpoint holds a relay connection and accepts a direct one on the same socket.
    auto host = make_relay_endpoint(ex, kLoopbackAny, relay.fingerprint());
    auto viewer = make_relay_endpoint(ex, kLoopbackAny, Fingerprint{});
    auto [relay_side, host_to_relay] = co_await (relay.accept_connection() && host.connect(relay.endpoint(), "localhost"));
    auto [host_direct, viewer_direct] = co_await (host.accept() && viewer.connect(host.local_endpoint(), "peer"));
    EXPECT_TRUE(host_direct.is_server());
    EXPECT_FALSE(host_to_relay.is_server());
    EXPECT_EQ(host_direct.remote_endpoint(), viewer.local_endpoint());

    auto a = co_await host_to_relay.open_bi();
    co_await testing::write_raw_frame(a.send, "to relay");
    auto b = co_await viewer_direct.open_bi();
    co_await testing::write_raw_frame(b.send, "to host directly");
    auto a_in = co_await relay_side.accept_bi();
    auto b_in = co_await host_direct.accept_bi();
    EXPECT_EQ(co_await testing::read_raw_frame_text(a_in.recv), "to relay");
    EXPECT_EQ(co_await testing::read_raw_frame_text(b_in.recv), "to host directly");
    co_await testing::write_raw_frame(b_in.send, "reply");
    EXPECT_EQ(co_await testing::read_raw_frame_text(b.recv), "reply");
  });
}

TEST(QuicEndpoint, DialToAnotherAddressFamilyFailsAtOnce) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = make_relay_endpoint(ex, kLoopbackAny, Fingerprint{});
    std::string text;
    try {
      co_await client.connect(udp::endpoint(asio::ip::address_v6::loopback(), 4433), "peer");
    } catch (const std::exception& e) {
      text = describe(e);
    }
    EXPECT_EQ(text, "connect to [::1]:4433: invalid remote address");
  });
}

TEST(QuicEndpoint, WaitsCanBeAbandoned) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    // Each of these is cancelled by the timer and leaves the connection usable.
    auto r1 = co_await (p.server.accept_bi() || sleep_for(50ms));
    EXPECT_EQ(r1.index(), 1u);
    auto stream = co_await p.client.open_bi();
    co_await testing::write_raw_frame(stream.send, "first");
    auto in = co_await p.server.accept_bi();
    std::uint8_t buf[64];
    std::size_t got = 0;
    while (got < 9) {
      auto [ec, n] = co_await in.recv.async_read_some(asio::buffer(buf + got, sizeof buf - got), kTuple);
      EXPECT_FALSE(ec);
      got += n;
    }
    auto r2 = co_await (in.recv.async_read_some(asio::buffer(buf), use_awaitable) || sleep_for(50ms));
    EXPECT_EQ(r2.index(), 1u);
    auto r3 = co_await (p.client.closed() || sleep_for(50ms));
    EXPECT_EQ(r3.index(), 1u);
    co_await testing::write_raw_frame(stream.send, "second");
    EXPECT_EQ(co_await testing::read_raw_frame_text(in.recv), "second");
  });
}

// The endpoint runs on an io_context's threads however its executor is wrapped; an executor of
// another kind of context is refused up front.
TEST(QuicEndpoint, RunsOnTheIoContextBehindItsExecutorAndRefusesOtherContexts) {
  asio::io_context io(1);
  const struct {
    const char* name;
    asio::any_io_executor executor;
  } wrapped[] = {
      {"io_context executor", io.get_executor()},
      {"strand of it", asio::make_strand(io.get_executor())},
      {"strand of the polymorphic executor", asio::make_strand(asio::any_io_executor(io.get_executor()))},
  };
  for (const auto& w : wrapped) {
    auto server = make_relay_endpoint(w.executor, kLoopbackAny, Fingerprint{});
    auto client = make_relay_endpoint(w.executor, kLoopbackAny, Fingerprint{});
    bool connected = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto [accepted, dialled] = co_await (server.accept() && client.connect(server.local_endpoint(), "peer"));
          connected = accepted && dialled;
          io.stop();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.restart();
    io.run_for(std::chrono::seconds(10));  // a limit only: it stops once they are connected
    EXPECT_TRUE(connected) << w.name;
  }
  asio::thread_pool pool(1);
  std::string text;
  try {
    make_relay_endpoint(pool.get_executor(), kLoopbackAny, Fingerprint{});
  } catch (const std::exception&) {
    text = describe(std::current_exception());
  }
  EXPECT_EQ(text, "QUIC endpoint needs an io_context executor");
}

}  // namespace
}  // namespace brimvale::transport
