// Fingerprint text form, the verifier, the mismatch error and its recognition, and the transport
// settings read from the environment.

#include "brimvale/testing/error_text.hpp"
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "brimvale/logging/logging.hpp"
#include "brimvale/transport/quic.hpp"
#include "quic_test_support.hpp"

namespace brimvale::transport {
namespace {

using quic_test::SettingsGuard;

constexpr std::string_view kLowerPin = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";
constexpr std::string_view kUpperPin = "00112233445566778899AABBCCDDEEFF0123456789ABCDEF0F1E2D3C4B5A6978";

using brimvale::testing::error_text;

TEST(ParseFingerprintHex, ReadsBothCasesToTheSameBytes) {
  const Fingerprint lower = parse_fingerprint_hex(kLowerPin);
  EXPECT_EQ(lower, parse_fingerprint_hex(kUpperPin));
  EXPECT_EQ(lower[0], 0x00);
  EXPECT_EQ(lower[5], 0x55);
  EXPECT_EQ(lower[10], 0xaa);
  EXPECT_EQ(lower[31], 0x78);
}

TEST(ParseFingerprintHex, RefusesBadTextWithTheFixedMessages) {
  std::string g_fifth(kLowerPin);
  g_fifth[4] = 'g';
  std::string bad_low_nibble(kLowerPin);
  bad_low_nibble[1] = ' ';
  std::string latin1(kLowerPin.substr(0, 62));
  latin1 += "\xC3\xA9";  // "é": 64 bytes, the first bad byte is 0xC3
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string(kLowerPin.substr(0, 63)), "fingerprint must be 64 hex chars; got 63"},
      {std::string(kLowerPin) + "0", "fingerprint must be 64 hex chars; got 65"},
      {"", "fingerprint must be 64 hex chars; got 0"},
      {g_fifth, "invalid hex char: g"},
      {bad_low_nibble, "invalid hex char:  "},
      {latin1, "invalid hex char: \xC3\x83"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { parse_fingerprint_hex(c.text); }), c.error) << c.text;
  }
}

TEST(FingerprintMismatch, RendersBothPrefixesWithEllipsis) {
  const FingerprintMismatch m("0011223344556677", "8899aabbccddeeff");
  EXPECT_STREQ(m.what(), "relay cert fingerprint mismatch (expected 0011223344556677\u2026, got 8899aabbccddeeff\u2026)");
  EXPECT_EQ(m.debug_string(), "FingerprintMismatch { expected: \"0011223344556677\", actual: \"8899aabbccddeeff\" }");
}

TEST(FingerprintVerifier, AcceptsTheDigestAndRefusesAnyOtherWithTheMismatch) {
  const std::vector<std::uint8_t> cert{1, 2, 3, 4, 5};
  Fingerprint pin = certificate_fingerprint(cert);
  const FingerprintVerifier good(std::string(kPeerServerName), pin);
  EXPECT_NO_THROW(good.verify_server_cert(cert, "localhost"));

  Fingerprint other = pin;
  other[31] ^= 0x01;  // differs in the last byte only
  const FingerprintVerifier bad(std::string(kPeerServerName), other);
  try {
    bad.verify_server_cert(cert, "localhost");
    FAIL() << "accepted a certificate that does not match";
  } catch (const Error& e) {
    const auto* mismatch = find_cause<FingerprintMismatch>(e);
    ASSERT_NE(mismatch, nullptr);
    std::string expected_prefix;
    std::string actual_prefix;
    for (int i = 0; i < 8; ++i) {
      expected_prefix += fmt::format("{:02x}", other[i]);
      actual_prefix += fmt::format("{:02x}", pin[i]);
    }
    EXPECT_EQ(mismatch->expected(), expected_prefix);
    EXPECT_EQ(mismatch->actual(), actual_prefix);
    EXPECT_TRUE(is_fingerprint_mismatch(e));
  }
  // The exempt name skips the comparison entirely.
  EXPECT_NO_THROW(bad.verify_server_cert(cert, "peer"));
  EXPECT_NO_THROW(bad.verify_server_cert({}, "peer"));
  // Only that name, byte for byte.
  EXPECT_THROW(bad.verify_server_cert(cert, "Peer"), Error);
  EXPECT_THROW(bad.verify_server_cert(cert, "peer."), Error);
  const FingerprintVerifier no_exemption(std::nullopt, other);
  EXPECT_THROW(no_exemption.verify_server_cert(cert, "peer"), Error);
}

TEST(FingerprintVerifier, DebugFormShowsFourPinBytes) {
  const FingerprintVerifier v(std::string(kPeerServerName), parse_fingerprint_hex(kUpperPin));
  EXPECT_EQ(v.debug_string(), "FingerprintVerifier(00112233\u2026)");
}

TEST(IsFingerprintMismatch, RecognisesPinFailuresAnywhereInTheChain) {
  auto chain = [](std::exception_ptr inner, std::vector<std::string> outer) {
    std::exception_ptr e = std::move(inner);
    for (auto it = outer.rbegin(); it != outer.rend(); ++it) e = std::make_exception_ptr(Error(*it, e));
    return e;
  };
  const auto mismatch = std::make_exception_ptr(FingerprintMismatch("0011223344556677", "8899aabbccddeeff"));
  const struct {
    std::string name;
    std::exception_ptr error;
    bool expected;
  } cases[] = {
      {"innermost mismatch", chain(mismatch, {"relay session", "connect to 1.2.3.4:5", "invalid peer certificate"}), true},
      {"none fingerprint", chain(nullptr, {"relay session", "make_relay_endpoint called with None fingerprint"}), true},
      {"called with None", chain(nullptr, {"called with None"}), true},
      {"record name", chain(nullptr, {"FingerprintMismatch { expected: \"a\", actual: \"b\" }"}), true},
      {"time-out", chain(nullptr, {"relay session", "connect to 1.2.3.4:5", "timed out"}), false},
      {"nothing", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fingerprint_mismatch(c.error), c.expected) << c.name;
}

TEST(MakeRelayEndpoint, WithoutFingerprintBuildsNothing) {
  boost::asio::io_context ioc;
  try {
    make_relay_endpoint(ioc.get_executor(), {boost::asio::ip::address_v4::loopback(), 0}, std::nullopt);
    FAIL() << "built an unpinned relay endpoint";
  } catch (const std::exception& e) {
    EXPECT_NE(describe(e).find("None fingerprint"), std::string::npos) << describe(e);
    EXPECT_TRUE(is_fingerprint_mismatch(e));
  }
}

TEST(MakeQuicEndpoint, EachEndpointHasItsOwnIdentity) {
  boost::asio::io_context ioc;
  auto verifier = std::make_shared<FingerprintVerifier>(std::nullopt, Fingerprint{});
  auto a = make_quic_endpoint(ioc.get_executor(), {boost::asio::ip::address_v4::loopback(), 0}, verifier);
  auto b = make_quic_endpoint(ioc.get_executor(), {boost::asio::ip::address_v4::loopback(), 0}, verifier);
  EXPECT_FALSE(a.certificate_der().empty());
  EXPECT_NE(a.certificate_der(), b.certificate_der());
  EXPECT_NE(a.local_endpoint().port(), 0);
}

TEST(MakeQuicEndpoint, BindFailureNamesTheStep) {
  boost::asio::io_context ioc;
  auto verifier = std::make_shared<FingerprintVerifier>(std::nullopt, Fingerprint{});
  auto a = make_quic_endpoint(ioc.get_executor(), {boost::asio::ip::address_v4::loopback(), 0}, verifier);
  const std::string text = error_text([&] { make_quic_endpoint(ioc.get_executor(), a.local_endpoint(), verifier); });
  EXPECT_NE(text.find("bind UDP socket"), std::string::npos) << text;
}

// ---- environment ----

std::size_t count_warnings(const log::CaptureLogs& logs) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("WARN brimvale_transport: invalid value; using default") != std::string::npos) ++n;
  }
  return n;
}

TEST(EnvSecs, ReadsWholeSecondsAndFallsBackWithOneWarning) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t expected;
    bool warns;
  } cases[] = {
      {std::nullopt, 3, false},
      {"7", 7, false},
      {" 7 ", 7, false},
      {"+7", 7, false},
      {"\u00a0\u30007\t\n", 7, false},
      {"18446744073709551615", 18446744073709551615ull, false},
      {"0", 3, true},
      {"-1", 3, true},
      {"7s", 3, true},
      {"", 3, true},
      {"   ", 3, true},
      {"+", 3, true},
      {"++7", 3, true},
      {"7 7", 3, true},
      {"18446744073709551616", 3, true},
      {"99999999999999999999", 3, true},
      {"\xff\xfe", 3, false},  // not UTF-8: silently the default
  };
  for (const auto& c : cases) {
    log::CaptureLogs logs;
    EXPECT_EQ(env_secs(kKeepAliveEnv, c.value, 3), c.expected) << (c.value ? *c.value : "(unset)");
    EXPECT_EQ(count_warnings(logs), c.warns ? 1u : 0u) << (c.value ? *c.value : "(unset)");
  }
}

TEST(EnvSecs, WarningNamesKeyUntrimmedValueAndDefault) {
  log::CaptureLogs logs;
  EXPECT_EQ(env_secs(kIdleTimeoutEnv, " 7s ", 15), 15u);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN brimvale_transport: invalid value; using default key=\"GF_IDLE_TIMEOUT_SECS\" "
                          "value=\" 7s \" default_secs=15"),
            std::string::npos)
      << lines[0];
}

TEST(TransportConfig, TakesBothVariablesAndDefaultsForUnsetOnes) {
  auto s = transport_config("9", "2");
  EXPECT_EQ(s.keep_alive_secs, 9u);
  EXPECT_EQ(s.idle_timeout_ms, 2000u);
  s = transport_config(std::nullopt, std::nullopt);
  EXPECT_EQ(s.keep_alive_secs, kDefaultKeepAliveSecs);
  EXPECT_EQ(s.idle_timeout_ms, 15000u);
}

TEST(TransportConfig, IdleTimeOutBeyondQuicIsRefused) {
  log::CaptureLogs logs;
  EXPECT_EQ(transport_config(std::nullopt, std::to_string(kMaxIdleTimeoutSecs + 1)).idle_timeout_ms, 15000u);
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(transport_config(std::nullopt, std::to_string(kMaxIdleTimeoutSecs)).idle_timeout_ms,
            kMaxIdleTimeoutSecs * 1000);
}

// An endpoint takes the settings installed when it is built and logs nothing about them; the
// installed settings stay until replaced.
TEST(TransportConfig, EndpointsTakeTheInstalledSettings) {
  EXPECT_EQ(installed_transport_settings().keep_alive_secs, kDefaultKeepAliveSecs);
  EXPECT_EQ(installed_transport_settings().idle_timeout_ms, kDefaultIdleTimeoutSecs * 1000);
  SettingsGuard settings("0", "4");  // the invalid keep-alive warns here, once
  EXPECT_EQ(installed_transport_settings().keep_alive_secs, kDefaultKeepAliveSecs);
  EXPECT_EQ(installed_transport_settings().idle_timeout_ms, 4000u);
  log::CaptureLogs logs;
  boost::asio::io_context ioc;
  auto verifier = std::make_shared<FingerprintVerifier>(std::nullopt, Fingerprint{});
  auto ep = make_quic_endpoint(ioc.get_executor(), {boost::asio::ip::address_v4::loopback(), 0}, verifier);
  EXPECT_EQ(count_warnings(logs), 0u);
  EXPECT_EQ(installed_transport_settings().idle_timeout_ms, 4000u);
}

}  // namespace
}  // namespace brimvale::transport
