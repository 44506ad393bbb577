#include "link_test_support.hpp"
#include "service_code/ui_request.hpp"
#include "service_link/link_codec.hpp"

namespace brimvale::desk::testing {
namespace {

namespace ev = proto::ui_event;

constexpr std::string_view kPush = R"({"kind":"code_session_status","status":"waiting","password":"pushed-pw"})";
constexpr std::string_view kStatus = R"({"kind":"status","connected_to_relay":false,"paired_with_viewer":false})";

// "ok: <text form of the reply>" or "error: <error>".
asio::awaitable<std::string> request_outcome(UiPipeAddress address, proto::UiBound request) {
  try {
    auto reply = co_await ui_request(address, request);
    co_return "ok: " + ui_event_debug_text(reply);
  } catch (const std::exception& e) {
    co_return "error: " + describe(e);
  }
}
asio::awaitable<std::string> delegate_outcome(UiPipeAddress address, proto::ui_bound::StartCodeSession request) {
  try {
    co_await delegate_code_session(address, std::move(request));
    co_return "ok";
  } catch (const std::exception& e) {
    co_return "error: " + describe(e);
  }
}

std::string repeated(std::string_view body, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += frame(body);
  return out;
}

class UiRequestTest : public LinkTest {
 protected:
  std::string desk_line(std::string_view level, std::string_view text) const {
    return fmt::format("{:>5} brimvale_desk_lib::service_code: {}", level, text);
  }
};

// The service's side of one exchange, scripted: its handshake answer and, unless the desk is
// to write nothing after the handshake, the request it must read and what it then sends.
struct Exchange {
  std::string_view name;
  std::string_view hello_answer;
  std::optional<std::string_view> request;  // none: the desk must close without writing more
  std::string then_send;
  bool then_close;
  std::string expected;
};

TEST_F(UiRequestTest, UiRequestAgainstAScriptedService) {
  const Exchange cases[] = {
      {"a push, then the reply", kOk, R"({"kind":"query_config"})",
       frame(kPush) + frame(R"({"kind":"config","has_credential":true})"), false,
       "ok: Config { conductor_url: None, has_credential: true, device_public_id_raw: None, organization_name: None, "
       "organization_logo_url: None, deployment_logo_url: None }"},
      // Exactly 16 pushes and the pipe left open: a 17th read would wait for ever.
      {"sixteen pushes and no reply", kOk, R"({"kind":"query_config"})",
       repeated(kPush, 8) + repeated(kStatus, 8), false,
       "error: no reply to UI request after skipping snapshot pushes"},
      {"fifteen pushes, then the reply", kOk, R"({"kind":"query_config"})",
       repeated(kStatus, 15) + frame(R"({"kind":"pong"})"), false, "ok: Pong"},
      {"the caller judges a pong", kOk, R"({"kind":"provision_with_token","install_token":"tok-123456"})",
       frame(R"({"kind":"pong"})"), false, "ok: Pong"},
      {"version mismatch writes nothing", R"({"kind":"version_mismatch","service_version":4})", std::nullopt, "",
       false, "error: handshake rejected: VersionMismatch { service_version: 4 }"},
      {"closed before the reply", kOk, R"({"kind":"query_config"})", frame(kPush), true, "error: early eof"},
      {"an unknown tag is an error, not a push", kOk, R"({"kind":"query_config"})",
       frame(R"({"kind":"snapshot"})"), false,
       "error: json decode: unknown variant `snapshot`, expected one of `pong`, `status`, `code_session_status`, "
       "`config`, `provision_result` at line 1 column 18"},
  };
  ScriptedService service(pipes);
  for (const auto& c : cases) {
    const proto::UiBound request = c.name == std::string_view("the caller judges a pong")
                                       ? proto::UiBound(proto::ui_bound::ProvisionWithToken{"tok-123456", std::nullopt})
                                       : proto::UiBound(proto::ui_bound::QueryConfig{});
    auto desk = start(request_outcome(address(), request));
    PipePeer peer = service.accept_hello(c.hello_answer);
    if (c.request) {
      EXPECT_EQ(peer.expect_frame(), *c.request) << c.name;
      peer.send_raw(c.then_send);
      if (c.then_close) peer.close();
    }
    EXPECT_EQ(finish(desk), c.expected) << c.name;
    if (!c.request) EXPECT_TRUE(peer.ends_without_data()) << c.name;
  }
}

TEST_F(UiRequestTest, DelegationAgainstAScriptedService) {
  proto::ui_bound::StartCodeSession start_request{"relay.example:443", "pw123456"};
  start_request.desired_code = "123456789";
  start_request.rotate_password_on_disconnect = true;
  const std::string written = serialize_ui_bound(start_request);
  const Exchange cases[] = {
      {"acknowledged after pushes", kOk, written, repeated(kPush, 3) + frame(R"({"kind":"pong"})"), false, "ok"},
      {"sixteen pushes and no acknowledgement", kOk, written, repeated(kPush, 16), false, "ok"},
      {"closed after the request", kOk, written, "", true, "ok"},
      {"version mismatch writes nothing", R"({"kind":"version_mismatch","service_version":4})", std::nullopt, "",
       false, "error: service handshake rejected: VersionMismatch { service_version: 4 }"},
      {"rejected", R"({"kind":"rejected","reason":"no"})", std::nullopt, "", false,
       "error: service handshake rejected: Rejected { reason: \"no\" }"},
  };
  ScriptedService service(pipes);
  for (const auto& c : cases) {
    const auto lines_before = log_lines().size();
    auto desk = start(delegate_outcome(address(), start_request));
    PipePeer peer = service.accept_hello(c.hello_answer);
    if (c.request) {
      EXPECT_EQ(peer.expect_frame(), *c.request) << c.name;
      peer.send_raw(c.then_send);
      if (c.then_close) peer.close();
    }
    EXPECT_EQ(finish(desk), c.expected) << c.name;
    if (!c.request) EXPECT_TRUE(peer.ends_without_data()) << c.name;
    const auto lines = log_lines();
    const std::vector<std::string> these(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end());
    const auto has = [&](const std::string& l) { return std::find(these.begin(), these.end(), l) != these.end(); };
    const std::string acknowledged =
        desk_line("INFO", "StartCodeSession acknowledged by brimvale-host-service other=Pong");
    const std::string ack_failed = desk_line(
        "DEBUG", "StartCodeSession ack read failed (non-fatal); reflector still reflects status error=early eof");
    EXPECT_EQ(has(acknowledged), c.name == std::string_view("acknowledged after pushes")) << c.name;
    EXPECT_EQ(has(ack_failed), c.name == std::string_view("closed after the request")) << c.name;
    if (c.request) {
      EXPECT_TRUE(has(desk_line("INFO",
                                "DIAG brimvale-desk: sending StartCodeSession desired_code=Some(\"123456789\") "
                                "pw_len=8 relay_addr=\"relay.example:443\" rotate_password_on_disconnect=Some(true) "
                                "rotate_code_on_disconnect=None")))
          << c.name;
    }
  }
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("pw123456"), std::string::npos) << line;
}

TEST_F(UiRequestTest, NoServiceFailsAtOnceWithEachContext) {
  const std::string absent = "No such file or directory (os error 2)";
  EXPECT_EQ(rt.block_on(request_outcome(address(), proto::ui_bound::Ping{})), "error: open ui pipe: " + absent);
  EXPECT_EQ(rt.block_on(delegate_outcome(address(), {"r:1", "pw"})),
            "error: open ui pipe (\\\\.\\pipe\\brimvale-host-ui): " + absent);
}

TEST_F(UiRequestTest, AgainstTheRealHostService) {
  RealService service(rt, dir.path(), pipes);
  ASSERT_TRUE(service.wait_ready());
  // The service pushes its cached status first; the reply is what follows it.
  EXPECT_EQ(rt.block_on(request_outcome(address(), proto::ui_bound::QueryConfig{})),
            "ok: Config { conductor_url: Some(\"https://conductor.brimvale.com\"), has_credential: false, "
            "device_public_id_raw: None, organization_name: None, organization_logo_url: None, "
            "deployment_logo_url: None }");
  EXPECT_EQ(rt.block_on(request_outcome(address(), proto::ui_bound::Ping{})), "ok: Pong");

  proto::ui_bound::StartCodeSession start_request{"relay.example:443", "pw123456"};
  EXPECT_EQ(rt.block_on(delegate_outcome(address(), start_request)), "ok");
  EXPECT_TRUE(logged(desk_line("INFO", "StartCodeSession acknowledged by brimvale-host-service other=Pong")));
  // The service took the request into its slot, password and all.
  const auto pending = *service.hub.code_request->lock();
  ASSERT_TRUE(pending.has_value());
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("pw123456"), std::string::npos) << line;
}

}  // namespace
}  // namespace brimvale::desk::testing
