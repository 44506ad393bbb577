// The relay connection against a real QUIC relay on loopback: pinning, address choice, watchers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/relay_connection.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/relay.hpp"
#include "brimvale/transport/quic_pinning.hpp"

namespace brimvale::host_engine {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using testing::run_async;
using testing::TestRelay;
using udp = asio::ip::udp;

// A resolver that answers every name with `answer` and records what it was asked.
RelayResolver fixed_resolver(std::vector<udp::endpoint> answer, std::vector<std::string>* asked = nullptr) {
  return [answer, asked](std::string host, std::string port) -> awaitable<std::vector<udp::endpoint>> {
    if (asked) asked->push_back(host + " " + port);
    co_return answer;
  };
}

std::string relay_addr_of(const TestRelay& relay) { return socket_address_text(relay.endpoint()); }

std::size_t count_lines(const log::CaptureLogs& logs, std::string_view text) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST(ConnectRelay, RefusesAMissingOrMalformedFingerprintBeforeDialling) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    const std::string good = relay.fingerprint_hex();
    std::string bad_char = good;
    bad_char[20] = 'g';
    const struct {
      std::optional<std::string> pin;
      std::string error;
      bool counts_as_pin_failure;
    } cases[] = {
        {std::nullopt, "None fingerprint", true},
        {good.substr(0, 63), "fingerprint must be 64 hex chars; got 63", false},
        {good + "0", "fingerprint must be 64 hex chars; got 65", false},
        {bad_char, "invalid hex char: g", false},
    };
    for (const auto& c : cases) {
      std::string text = "<no error>";
      bool pin_failure = false;
      try {
        co_await connect_relay(relay_addr_of(relay), c.pin);
      } catch (const std::exception& e) {
        text = describe(e);
        pin_failure = transport::is_fingerprint_mismatch(e);
      }
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      EXPECT_EQ(pin_failure, c.counts_as_pin_failure) << text;
    }
    // The first attempt the relay ever sees is the good connection made now.
    std::optional<udp::endpoint> first_attempt_from;
    auto answer_first_attempt = [&]() -> awaitable<transport::Connection> {
      auto attempt = co_await relay.quic().accept_incoming();
      if (!attempt) throw Error("relay stopped accepting");
      first_attempt_from = attempt->remote_endpoint();
      co_return co_await attempt->accept();
    };
    auto [host, accepted] = co_await (connect_relay(relay_addr_of(relay), good) && answer_first_attempt());
    EXPECT_EQ(first_attempt_from->port(), host.endpoint.local_endpoint().port());
    host.connection.close(0, "");
    accepted.close(0, "");
  });
}

TEST(ConnectRelay, EitherLetterCaseOfThePinConnects) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    std::string upper = relay.fingerprint_hex();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const std::string& pin : {relay.fingerprint_hex(), upper}) {
      auto [host, accepted] = co_await (connect_relay(relay_addr_of(relay), pin) && relay.accept_connection());
      EXPECT_TRUE(host.primary.send);
      EXPECT_TRUE(host.primary.recv);
      host.connection.close(0, "");
      accepted.close(0, "");
    }
  });
}

TEST(ConnectRelay, AnotherCertificateFailsThePinRecognisably) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    transport::Fingerprint other = relay.fingerprint();
    other[3] ^= 0x01;
    std::string pin;
    for (auto b : other) pin += fmt::format("{:02x}", b);
    std::string text;
    bool recognised = false;
    auto dial = [&]() -> awaitable<void> {
      try {
        co_await connect_relay(relay_addr_of(relay), pin);
        text = "<connected>";
      } catch (const std::exception& e) {
        text = describe(e);
        recognised = transport::is_fingerprint_mismatch(e) && find_cause<transport::FingerprintMismatch>(e);
      }
    };
    // The relay's accept skips the failed handshake and waits on: the dial ends first.
    auto first = co_await (relay.accept_connection() || dial());
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(recognised) << text;
  });
}

TEST(ConnectRelay, PrefersTheFirstIpv4AddressInResolverOrder) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    log::CaptureLogs logs;
    const auto port = relay.endpoint().port();
    std::vector<std::string> asked;
    // Only the IPv4 address has a relay behind it; the IPv6 one is listed first.
    auto resolve = fixed_resolver({udp::endpoint(asio::ip::make_address("::1"), port),
                                   udp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                   udp::endpoint(asio::ip::make_address("127.0.0.2"), port)},
                                  &asked);
    auto [host, accepted] =
        co_await (connect_relay("relay.example:" + std::to_string(port), relay.fingerprint_hex(), resolve) &&
                  relay.accept_connection());
    EXPECT_EQ(asked, std::vector<std::string>{"relay.example " + std::to_string(port)});
    EXPECT_EQ(host.connection.remote_endpoint(), relay.endpoint());
    EXPECT_TRUE(host.endpoint.local_endpoint().address().is_v4());
    EXPECT_EQ(count_lines(logs, "connecting to relay relay_addr=127.0.0.1:" + std::to_string(port)), 1u)
        << logs.text();
    host.connection.close(0, "");
    accepted.close(0, "");
  });
}

TEST(ConnectRelay, ReachesARelayThatOnlyHasAnIpv6Address) {
  std::string no_ipv6;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    transport::QuicEndpoint server;
    try {
      server = transport::make_quic_endpoint(
          ex, udp::endpoint(asio::ip::make_address("::1"), 0),
          std::make_shared<transport::FingerprintVerifier>(std::nullopt, transport::Fingerprint{}));
    } catch (const std::exception& e) {
      no_ipv6 = describe(e);
    }
    if (!server) co_return;
    std::string pin;
    for (auto b : transport::certificate_fingerprint(server.certificate_der())) pin += fmt::format("{:02x}", b);
    const auto port = std::to_string(server.local_endpoint().port());
    auto [host, accepted] = co_await (connect_relay("[::1]:" + port, pin) && server.accept());
    EXPECT_TRUE(host.endpoint.local_endpoint().address().is_v6());
    EXPECT_EQ(socket_address_text(host.connection.remote_endpoint()), "[::1]:" + port);
    host.connection.close(0, "");
    accepted.close(0, "");
  });
  if (!no_ipv6.empty()) GTEST_SKIP() << "no IPv6 loopback here: " << no_ipv6;
}

TEST(ConnectRelay, ResolverFailuresNameTheRelayAddress) {
  run_async([]() -> awaitable<void> {
    RelayResolver failing = [](std::string, std::string) -> awaitable<std::vector<udp::endpoint>> {
      throw Error("name not known");
      co_return std::vector<udp::endpoint>{};
    };
    const struct {
      std::string addr;
      RelayResolver resolve;
      std::string error;
    } cases[] = {
        {"relay.example:4433", failing, "DNS lookup for relay.example:4433: name not known"},
        {"relay.example:4433", fixed_resolver({}), "no addresses resolved for relay.example:4433"},
        {"relay.example", fixed_resolver({}), "DNS lookup for relay.example: invalid socket address"},
        {"relay.example:44x", fixed_resolver({}), "DNS lookup for relay.example:44x: invalid port value"},
    };
    for (const auto& c : cases) {
      std::string text = "<no error>";
      try {
        co_await connect_relay(c.addr, std::string(64, 'a'), c.resolve);
      } catch (const std::exception& e) {
        text = describe(e);
      }
      EXPECT_EQ(text, c.error);
    }
  });
}

TEST(ConnectRelay, EachCloseIsLoggedOnceByItsWatcher) {
  log::CaptureLogs logs;
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    // The system resolver takes a literal address as it is.
    auto [host, accepted] =
        co_await (connect_relay(relay_addr_of(relay), relay.fingerprint_hex()) && relay.accept_connection());
    accepted.close(7, "relay going away");
    co_await host.connection.closed();

    // A direct connection is watched the same way once handed over.
    auto [direct, accepted_direct] =
        co_await (host.endpoint.connect(relay.endpoint(), "localhost") && relay.accept_connection());
    watch_direct_connection(direct);
    direct.close(0, "done");
    co_await accepted_direct.closed();
  });
  // run_async returned: every watcher has ended.
  EXPECT_EQ(count_lines(logs, "relay QUIC connection closed"), 1u) << logs.text();
  EXPECT_EQ(count_lines(logs, "relay QUIC connection closed reason=closed by peer"), 1u) << logs.text();
  EXPECT_EQ(count_lines(logs, "direct (P2P) QUIC connection closed"), 1u) << logs.text();
}

}  // namespace
}  // namespace brimvale::host_engine
