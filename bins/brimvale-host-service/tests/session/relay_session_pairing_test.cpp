// Registration and pairing of a relay session against a real QUIC relay on loopback whose
// messages the test writes frame by frame.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "brimvale/logging/logging.hpp"
#include "brimvale/transport/e2e.hpp"
#include "relay_session_test_support.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace relay_session_test;
using testing::read_raw_frame_text;
using testing::run_async;
using testing::TestRelay;
using testing::write_raw_frame;

std::string pubkey_json(const transport::PublicKey& key) {
  std::string out = "[";
  for (std::size_t i = 0; i < key.size(); ++i) out += (i ? "," : "") + std::to_string(key[i]);
  return out + "]";
}

TEST(RelaySessionPairing, RegisterHostCarriesTheRequestAsTheRelayReadsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> desired;
    std::optional<Uuid> owner;
    std::optional<std::string> access;
    std::optional<std::string> computer_name;  // the machine's name, none for a machine without one
    std::vector<asio::ip::address> interfaces;
    std::string expected;  // with PORT for the host's port and KEY for its public key
  };
  const Case cases[] = {
      {"full", "123-456-789", Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"), "org_only", "DESK-7",
       {asio::ip::make_address("192.0.2.10"), asio::ip::make_address("2001:db8::5")},
       R"({"type":"RegisterHost","protocol_version":4,"desired_code":[49,50,51,52,53,54,55,56,57],)"
       R"("password":"pairpw42","owner_device_id":"00112233-4455-6677-8899-aabbccddeeff","e2e_pubkey":KEY,)"
       R"("code_mode_access":"org_only","display_name":"DESK-7","local_addrs":["192.0.2.10:PORT","[2001:db8::5]:PORT"],)"
       R"("host_fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})"},
      {"minimal", "1234-5678", std::nullopt, std::nullopt, std::nullopt, {},
       R"({"type":"RegisterHost","protocol_version":4,"desired_code":null,"password":"pairpw42",)"
       R"("owner_device_id":null,"e2e_pubkey":KEY,"code_mode_access":null,"display_name":null,"local_addrs":[],)"
       R"("host_fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})"},
      {"ten digits, no machine name", "1234567890", std::nullopt, std::nullopt, std::nullopt, {},
       R"({"type":"RegisterHost","protocol_version":4,"desired_code":null,"password":"pairpw42",)"
       R"("owner_device_id":null,"e2e_pubkey":KEY,"code_mode_access":null,"display_name":null,"local_addrs":[],)"
       R"("host_fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TestRelay relay(ex);
      auto rig = RelaySessionRig::create();
      RelaySessionArgs args = rig->args(ex, relay);
      args.desired_code = c.desired;
      args.owner_device_id = c.owner;
      args.code_mode_access = c.access;
      RelaySessionEnv env = rig->env();
      env.computer_name = c.computer_name;
      env.interfaces = [&c] { return c.interfaces; };
      auto session = runtime::spawn(ex, run_relay_session(std::move(args), std::move(env)));

      auto host = co_await relay.accept_peer();
      const std::string got = co_await read_raw_frame_text(host.primary.recv);
      std::size_t key_numbers = 0;
      std::string expected = c.expected;
      const std::string port = std::to_string(host.conn.remote_endpoint().port());
      for (auto at = expected.find("PORT"); at != std::string::npos; at = expected.find("PORT")) {
        expected.replace(at, 4, port);
      }
      EXPECT_EQ(normalise_register_key(got, &key_numbers), expected);
      EXPECT_EQ(key_numbers, 32u);

      rig->shutdown_tx.send(true);
      EXPECT_EQ(co_await session.join(), std::nullopt);
      // Connected to the relay, not paired, although nobody read the status.
      EXPECT_EQ(rig->status_tx.borrow(), (HostStatus{kAgentSessionId, true, false}));
    });
  }
}

struct HelloCase {
  const char* name;
  std::vector<std::string> hellos;      // written in order by the relay
  std::size_t events_before_shutdown;   // hub events to see before shutdown is sent (none: no shutdown)
  bool finish_stream = false;           // the relay ends its stream after the hellos
  std::string error;                    // the session's error ("" when it returns)
  std::optional<std::string> returned;  // the returned code
  std::vector<CodeSessionEvent> events;
};

TEST(RelaySessionPairing, EachHelloSequenceEndsAsTheRelayProtocolSays) {
  const std::string registered_1 = R"({"type":"HostRegistered","code":)" + code_json("111111111") + "}";
  const std::string registered_2 = R"({"type":"HostRegistered","code":)" + code_json("222222222") +
                                   R"(,"requested_was":)" + code_json("111111111") + "}";
  const std::string candidate = R"({"type":"PeerCandidate","addr":"192.0.2.1:4433","peer_e2e_pubkey":)" +
                                pubkey_json(transport::PublicKey{9}) + R"(,"local_addrs":[]})";
  const HelloCase cases[] = {
      {"candidate before the viewer", {candidate}, 0, false, "relay sent PeerCandidate without PeerConnected",
       std::nullopt, {}},
      {"viewer joined", {registered_1, R"({"type":"ViewerJoined"})"}, 0, false,
       "unexpected relay message: ViewerJoined", std::nullopt, {code_event::Waiting{"111111111", std::nullopt}}},
      {"relay error", {R"({"type":"Error","message":"code already taken"})"}, 0, false,
       "relay error: code already taken", std::nullopt, {}},
      {"stream ends", {registered_1}, 0, true, "await relay messages: ", std::nullopt,
       {code_event::Waiting{"111111111", std::nullopt}}},
      {"two registrations then shutdown", {registered_1, registered_2}, 2, false, "", "222222222",
       {code_event::Waiting{"111111111", std::nullopt}, code_event::Waiting{"222222222", "111111111"}}},
      {"ignored kinds then shutdown",
       {R"({"type":"WaitingForViewer"})", R"({"type":"SomethingNewer","x":1})", R"({"type":"PeerConnected"})",
        registered_1},
       1, false, "", "111111111", {code_event::Waiting{"111111111", std::nullopt}}},
  };
  for (const HelloCase& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs;
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TestRelay relay(ex);
      auto rig = RelaySessionRig::create();
      auto session = runtime::spawn(ex, run_relay_session(rig->args(ex, relay), rig->env()));
      auto host = co_await relay.accept_peer();
      (void)co_await read_raw_frame_text(host.primary.recv);
      for (const auto& hello : c.hellos) co_await write_raw_frame(host.primary.send, hello);
      if (c.finish_stream) host.primary.send.finish();

      std::vector<CodeSessionEvent> seen;
      for (std::size_t i = 0; i < c.events_before_shutdown; ++i) seen.push_back(co_await rig->next_event());
      if (c.events_before_shutdown > 0) rig->shutdown_tx.send(true);

      std::string error;
      std::optional<std::string> returned;
      try {
        auto code = co_await session.join();
        if (code) returned = code->as_text();
      } catch (const std::exception& e) {
        error = describe(e);
      }
      // Events the hub sent before an error.
      for (;;) {
        auto r = rig->events.try_recv();
        if (auto* e = std::get_if<0>(&r)) {
          seen.push_back(*e);
          continue;
        }
        break;
      }
      if (c.error.empty()) {
        EXPECT_EQ(error, "");
      } else {
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      }
      EXPECT_EQ(returned, c.returned);
      EXPECT_EQ(seen, c.events);
    });
    if (std::string_view(c.name) == "two registrations then shutdown") {
      const std::string text = logs.text();
      EXPECT_NE(text.find("code-mode HostRegistered code=\"111111111\""), std::string::npos) << text;
      EXPECT_NE(text.find("WARN brimvale_host_engine: desired_code_rejected: relay reassigned because the code was "
                          "already in use rejected=\"111111111\" assigned=\"222222222\""),
                std::string::npos)
          << text;
    }
  }
}

TEST(RelaySessionPairing, TheFirstCandidateAfterTheViewerCompletesThePairing) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    auto rig = RelaySessionRig::create();
    auto session = runtime::spawn(ex, run_relay_session(rig->args(ex, relay), rig->env()));
    auto host = co_await relay.accept_peer();
    (void)co_await read_raw_frame_text(host.primary.recv);
    const auto viewer_keys = transport::generate_ephemeral_keypair();
    const std::string hellos[] = {
        R"({"type":"HostRegistered","code":)" + code_json("123456789") + "}",
        R"({"type":"PeerConnected"})",
        R"({"type":"ViewerInfo","display_name":"Ann","phone":"555","avatar":"abcd"})",
        R"({"type":"ViewerInfo","display_name":"Bea","phone":null,"avatar":null})",
        R"({"type":"PeerCandidate","addr":"not an address","peer_e2e_pubkey":)" + pubkey_json(viewer_keys.public_key()) +
            R"(,"local_addrs":["10.0.0.5:5000","bad","[fd00::7]:5001"]})",
    };
    for (const auto& hello : hellos) co_await write_raw_frame(host.primary.send, hello);
    EXPECT_EQ(co_await rig->next_event(), CodeSessionEvent(code_event::Waiting{"123456789", std::nullopt}));
    EXPECT_EQ(co_await rig->next_event(), CodeSessionEvent(code_event::Paired{"Bea", std::nullopt, std::nullopt}));
    EXPECT_EQ(rig->status_tx.borrow(), (HostStatus{kAgentSessionId, true, true}));
    rig->shutdown_tx.send(true);
    const auto code = co_await session.join();
    EXPECT_EQ(code ? code->as_text() : "<none>", "123456789");
  });
  const std::string text = logs.text();
  for (const char* line : {
           "INFO brimvale_host_engine: paired",
           "got ViewerInfo for connected-indicator has_name=true has_phone=true avatar_bytes=4",
           "got ViewerInfo for connected-indicator has_name=true has_phone=false avatar_bytes=0",
           "WARN brimvale_host_engine: bad PeerCandidate addr; staying on relay addr=\"not an address\"",
           "WARN brimvale_host_engine: bad PeerCandidate local_addr; skipping la=\"bad\"",
           "PeerCandidate carried viewer LAN candidates count=2",
           "INFO brimvale_host_service::win::session: building RegisterHost desired=none pw_len=8 "
           "session_owner_device_id=None local_candidates=0",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("pairpw42"), std::string::npos) << text;
}

}  // namespace
}  // namespace brimvale::host_service::win::session
