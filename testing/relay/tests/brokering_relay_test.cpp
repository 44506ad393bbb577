// The brokering relay and the pairing viewer: a host registered by hand, viewers joining through
// the relay, refused joins, scripted answers.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "brimvale/transport/encrypted_json.hpp"
#include "brimvale/transport/framing.hpp"
#include "brimvale/transport/quic.hpp"
#include "brimvale/transport/relay_hello.hpp"

namespace brimvale::testing {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

proto::SessionCode code_of(std::string_view digits) {
  proto::SessionCode code;
  for (std::size_t i = 0; i < code.chars.size(); ++i) code.chars[i] = static_cast<std::uint8_t>(digits[i]);
  return code;
}

// A host as the relay session drives one: pinned endpoint, primary stream, RegisterHost.
struct HandHost {
  transport::QuicEndpoint endpoint;
  transport::Connection conn;
  transport::BiStream primary;
  std::optional<transport::KeyPair> key_pair;
  proto::relay_request::RegisterHost request;
};

awaitable<HandHost> register_by_hand(const BrokeringRelay& relay, std::optional<proto::SessionCode> desired,
                                     std::string password) {
  auto ex = co_await asio::this_coro::executor;
  HandHost host;
  host.endpoint = transport::make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0}, relay.fingerprint());
  host.conn = co_await host.endpoint.connect(relay.endpoint(), "localhost");
  host.primary = co_await host.conn.open_bi();
  host.key_pair.emplace(transport::generate_ephemeral_keypair());
  host.request.desired_code = desired;
  host.request.password = std::move(password);
  host.request.e2e_pubkey = host.key_pair->public_key();
  host.request.local_addrs = {"192.0.2.7:5000"};
  host.request.host_fingerprint = std::string(64, 'a');
  co_await transport::write_relay_request(host.primary.send, proto::RelayRequest{host.request});
  co_return host;
}

std::string error_text_of(std::exception_ptr e) { return e ? describe(e) : "<no error>"; }

TEST(BrokeringRelay, PairsAViewerWithTheRightCodeAndPasswordAndRefusesOthers) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BrokerOptions options;
    options.viewer_info = proto::relay_hello::ViewerInfo{"Ada", std::nullopt, "avatar"};
    BrokeringRelay relay(ex, options);
    HandHost host = co_await register_by_hand(relay, std::nullopt, "pw-right");

    EXPECT_EQ(co_await transport::read_relay_hello(host.primary.recv),
              proto::RelayHello(proto::relay_hello::HostRegistered{code_of("123456789"), std::nullopt}));
    EXPECT_EQ(co_await transport::read_relay_hello(host.primary.recv),
              proto::RelayHello(proto::relay_hello::WaitingForViewer{}));
    const HostRegistration registration = co_await relay.next_registration();
    EXPECT_EQ(registration.raw, proto::encode(proto::RelayRequest{host.request}));
    EXPECT_EQ(registration.request, host.request);
    EXPECT_EQ(registration.assigned_code, code_of("123456789"));

    // Wrong code, wrong password: refused with an error; the host hears nothing and still waits.
    struct Refused {
      std::string code;
      std::string password;
    };
    for (const Refused& c : {Refused{"123-456-780", "pw-right"}, Refused{"123 456 789", "pw-wrong"}}) {
      const std::exception_ptr failure = co_await runtime::failure_of(PairingViewer::join(relay, c.code, c.password));
      EXPECT_EQ(error_text_of(failure), "relay refused the viewer: no host waits with that code and password")
          << c.code << " " << c.password;
      EXPECT_EQ(relay.waiting_hosts(), 1u);
    }

    JoinOptions join_options;
    join_options.local_addrs = {"10.0.0.9:7000", "[fe80::1]:7000"};
    PairingViewer viewer = co_await PairingViewer::join(relay, "123-456-789", "pw-right", join_options);

    // The host's next messages are the pairing ones: nothing about the refused viewers came first.
    EXPECT_EQ(co_await transport::read_relay_hello(host.primary.recv),
              proto::RelayHello(proto::relay_hello::PeerConnected{}));
    EXPECT_EQ(co_await transport::read_relay_hello(host.primary.recv), proto::RelayHello(*options.viewer_info));
    const proto::RelayHello candidate = co_await transport::read_relay_hello(host.primary.recv);
    const auto expected_addr = socket_address_text(viewer.link.endpoint.local_endpoint());
    EXPECT_EQ(candidate, proto::RelayHello(proto::relay_hello::PeerCandidate{expected_addr, viewer.own_key,
                                                                              join_options.local_addrs}));
    EXPECT_EQ(viewer.host_key, host.request.e2e_pubkey);
    EXPECT_EQ(viewer.host.local_addrs, host.request.local_addrs);
    EXPECT_EQ(relay.waiting_hosts(), 0u);

    // Keys agree both ways through the splice.
    const proto::E2ePublicKey host_public = host.key_pair->public_key();
    transport::E2eKeys host_keys =
        transport::finish_e2e_handshake(std::move(*host.key_pair), viewer.own_key, host_public);
    const std::vector<std::uint8_t> frame = {
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // pts_us
        0x00, 0x01, 0x00, 0x00,                          // flags 0x100
        0x03, 0x00, 0x00, 0x00,                          // length 3
        'o',  'p',  'u'};
    co_await transport::write_sealed_frame(host.primary.send, host_keys.primary_h2v, frame);
    const ViewerFrame got = co_await viewer.read_frame();
    EXPECT_EQ(got.pts_us, 0x0102030405060708u);
    EXPECT_EQ(got.flags, 0x100u);
    EXPECT_EQ(got.length, 3u);
    EXPECT_EQ(got.payload, (std::vector<std::uint8_t>{'o', 'p', 'u'}));

    const proto::InputEvent typed = proto::input_event::TypeChar{"hello"};
    co_await viewer.send_input(typed);
    EXPECT_EQ(co_await transport::recv_input_event(host.primary.recv, host_keys.primary_v2h), typed);
  });
}

TEST(BrokeringRelay, AssignsTheDesiredCodeElseItsOwn) {
  struct Case {
    std::optional<proto::SessionCode> desired;
    proto::SessionCode assigned;
  };
  const Case cases[] = {{std::nullopt, code_of("555000111")}, {code_of("987654321"), code_of("987654321")}};
  for (const Case& c : cases) {
    run_async([&]() -> awaitable<void> {
      BrokerOptions options;
      options.assigned_code = code_of("555000111");
      BrokeringRelay relay(co_await asio::this_coro::executor, options);
      HandHost host = co_await register_by_hand(relay, c.desired, "pw");
      EXPECT_EQ(co_await transport::read_relay_hello(host.primary.recv),
                proto::RelayHello(proto::relay_hello::HostRegistered{c.assigned, std::nullopt}));
      PairingViewer viewer = co_await PairingViewer::join(relay, c.assigned.as_text(), "pw");
      EXPECT_EQ(viewer.host_key, host.request.e2e_pubkey);
    });
  }
}

TEST(BrokeringRelay, PlaysItsScriptAndKeepsTheRegistration) {
  run_async([]() -> awaitable<void> {
    BrokerOptions options;
    options.script = RelayScript{{std::string(R"({"type":"Surprise","x":1})"),
                                  proto::RelayHello(proto::relay_hello::Error{"over capacity"})},
                                 true};
    BrokeringRelay relay(co_await asio::this_coro::executor, options);
    HandHost host = co_await register_by_hand(relay, code_of("111222333"), "pw");
    EXPECT_EQ(co_await read_raw_frame_text(host.primary.recv), R"({"type":"Surprise","x":1})");
    EXPECT_EQ(co_await transport::read_relay_hello(host.primary.recv),
              proto::RelayHello(proto::relay_hello::Error{"over capacity"}));
    std::uint8_t byte = 0;
    auto [ec, n] = co_await host.primary.recv.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    const HostRegistration registration = co_await relay.next_registration();
    EXPECT_EQ(registration.request, host.request);
    EXPECT_FALSE(registration.assigned_code);
    EXPECT_EQ(relay.waiting_hosts(), 0u);
  });
}

TEST(BrokeringRelay, AViewerMayAnnounceAnyKey) {
  run_async([]() -> awaitable<void> {
    BrokeringRelay relay(co_await asio::this_coro::executor);
    HandHost host = co_await register_by_hand(relay, std::nullopt, "pw");
    JoinOptions join_options;
    join_options.announced_key = proto::E2ePublicKey{};  // all zeros: a low-order point
    PairingViewer viewer = co_await PairingViewer::join(relay, "123456789", "pw", join_options);
    EXPECT_FALSE(viewer.keys);
    for (int i = 0; i < 3; ++i) (void)co_await transport::read_relay_hello(host.primary.recv);
    const proto::RelayHello candidate = co_await transport::read_relay_hello(host.primary.recv);
    const auto* peer = std::get_if<proto::relay_hello::PeerCandidate>(&candidate);
    EXPECT_TRUE(peer && peer->peer_e2e_pubkey == proto::E2ePublicKey{});
    const proto::E2ePublicKey host_public = host.key_pair->public_key();
    EXPECT_THROW((void)transport::finish_e2e_handshake(std::move(*host.key_pair), proto::E2ePublicKey{}, host_public),
                 Error);
  });
}

}  // namespace
}  // namespace brimvale::testing
