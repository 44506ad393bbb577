// end_session and rotate_password against a scripted service on the real ui pipe, with a real
// HTTP conductor on loopback for the stop-sharing call.

#include "control_test_support.hpp"
#include "lib/cmd_session_control.hpp"

namespace brimvale::desk::testing {
namespace {

constexpr std::string_view kStopSession = R"({"kind":"stop_session"})";
constexpr std::string_view kStopSharing = "/api/v1/devices/self/stop-sharing";
constexpr std::string_view kDiagLine = " INFO brimvale_desk_lib: DIAG end_session called from page";
constexpr std::string_view kStopFailedLine =
    "DEBUG brimvale_desk_lib: stop_via_service failed (service may not be running); continuing error=";

class SessionControl : public ControlTest {
 protected:
  // The shell was handed exactly one snapshot, the idle one, whose JSON leaves out what it lacks.
  void expect_idle_published() const {
    const auto snapshots = shell->snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0], idle_session_snapshot());
    EXPECT_EQ(serialize_session_snapshot(snapshots[0]), R"({"status":"idle","code":null,"message":null,"relay":null})");
  }
};

TEST_F(SessionControl, EndSessionWithTheServiceDownAndNoCredential) {
  FakeConductor conductor;
  Persisted signed_in;
  signed_in.auth_token = "user-token";
  signed_in.conductor_url = conductor.base_url();
  EXPECT_EQ(call(context(signed_in), "end_session"), "resolve null");

  const auto lines = desk_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kDiagLine);
  EXPECT_TRUE(lines[1].starts_with(std::string(kStopFailedLine) + "open ui pipe for StopSession: ")) << lines[1];
  EXPECT_EQ(conductor.request_count(), 0u);
  expect_idle_published();
}

TEST_F(SessionControl, EndSessionTellsTheServiceThenTheConductor) {
  struct Case {
    std::string_view name;
    std::string_view hello_answer;
    std::string after_stop;  // what the service sends once it has read StopSession
    bool close_after_stop;
    int conductor_status;
    std::optional<std::string> stop_failure;  // the debug line's error, when the step failed
    std::optional<std::string> warning;       // the stop-sharing warning's error
  };
  const Case cases[] = {
      {"answered, conductor agrees", kOk, frame(R"({"kind":"pong"})"), false, 204, std::nullopt, std::nullopt},
      {"a pushed status counts as the answer", kOk,
       frame(R"({"kind":"code_session_status","status":"idle"})"), false, 200, std::nullopt, std::nullopt},
      {"a rejected hand-shake still gets the request", R"({"kind":"rejected","reason":"busy"})",
       frame(R"({"kind":"pong"})"), false, 200, std::nullopt, std::nullopt},
      {"closed without an answer", R"({"kind":"version_mismatch","service_version":4})", "", true, 200,
       "early eof", std::nullopt},
      {"an answer that does not decode", kOk, frame(R"({"kind":"hello"})"), false, 200,
       "json decode: unknown variant `hello`, expected one of `pong`, `status`, `code_session_status`, `config`, "
       "`provision_result` at line 1 column 15",
       std::nullopt},
      {"conductor fails", kOk, frame(R"({"kind":"pong"})"), false, 500, std::nullopt,
       "500 Internal Server Error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConductor conductor;
    conductor.script(std::string(kStopSharing), reply_of(c.conductor_status, c.conductor_status == 500 ? R"({"error":"boom"})" : ""));
    shell = std::make_shared<RecordingShell>();
    const std::size_t lines_before = desk_lines().size();
    ScriptedService service(pipes);
    const DeskContext desk = context(registered(conductor.base_url() + "/"));
    auto responder = invoke(desk, "end_session");
    std::optional<PipePeer> peer(service.accept_hello(c.hello_answer));
    EXPECT_EQ(peer->expect_frame(), kStopSession);
    peer->send_raw(c.after_stop);
    if (c.close_after_stop) peer.reset();
    EXPECT_EQ(answer(*responder), "resolve null");

    std::vector<std::string> expected_lines{std::string(kDiagLine)};
    if (c.stop_failure) expected_lines.push_back(std::string(kStopFailedLine) + *c.stop_failure);
    if (c.warning) {
      expected_lines.push_back(" WARN brimvale_desk_lib: stop-sharing POST failed; directory may stay green briefly error=" +
                               *c.warning);
    }
    std::vector<std::string> lines;
    const auto all_lines = desk_lines();
    for (std::size_t i = lines_before; i < all_lines.size(); ++i) lines.push_back(all_lines[i]);
    EXPECT_EQ(lines, expected_lines);

    const auto requests = conductor.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kStopSharing);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer dev-cred");
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_EQ(requests[0].header("X-GF-Client-Class"), std::nullopt);
    EXPECT_EQ(requests[0].body, "");
    expect_idle_published();
  }
}

// A service that takes the connection and never answers: the exchange ends at its bound, as a
// failed step, and the command goes on.
TEST_F(SessionControl, EndSessionGivesUpOnASilentServiceAtItsBound) {
  ScriptedService service(pipes);
  const DeskContext desk = context();
  auto outcome = start(end_session(desk, EndSessionSettings{std::chrono::milliseconds(100)}));
  PipePeer peer = service.accept();
  EXPECT_EQ(peer.expect_frame(), kUiHello);
  EXPECT_EQ(finish(outcome), "null");
  EXPECT_TRUE(logged(std::string(kStopFailedLine) + "no answer to StopSession within 100 ms")) << logs.text();
  EXPECT_TRUE(peer.ends_without_data()) << "the connection is closed";
  expect_idle_published();
}

TEST_F(SessionControl, RotatePasswordHandsTheTextOverUnchanged) {
  ScriptedService service(pipes);
  for (const std::string_view password : {"", "pw with \"quotes\" and ünïcode"}) {
    auto responder = invoke(context(), "rotate_password", fmt::format(R"({{"password":{}}})", json::to_json(std::string(password))));
    PipePeer peer = service.accept_hello();
    EXPECT_EQ(peer.expect_frame(), fmt::format(R"({{"kind":"rotate_password","password":{}}})", json::to_json(std::string(password))));
    peer.send_frame(R"({"kind":"status","connected_to_relay":false,"paired_with_viewer":false})");
    peer.send_frame(R"({"kind":"config","has_credential":false})");
    EXPECT_EQ(answer(*responder), "resolve null") << "any reply will do";
  }
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("quotes"), std::string::npos) << line;
  EXPECT_EQ(call(context(), "rotate_password", "{}"), R"(reject "command rotate_password missing required key password")");
}

TEST_F(SessionControl, RotatePasswordFailures) {
  const std::string absent = call(context(), "rotate_password", R"({"password":"pw"})");
  EXPECT_TRUE(absent.starts_with(R"(reject "rotate password via service failed: open ui pipe: )")) << absent;

  ScriptedService service(pipes);
  auto responder = invoke(context(), "rotate_password", R"({"password":"pw"})");
  service.accept_hello(R"({"kind":"rejected","reason":"not you"})");
  EXPECT_EQ(answer(*responder),
            R"(reject "rotate password via service failed: handshake rejected: Rejected { reason: \"not you\" }")");
}

// Against the host service's own server: a password is stored; a blank one is refused with an
// error status, which is no answer, so the call fails at its bound instead of waiting for ever.
TEST_F(SessionControl, RotatePasswordThroughTheRealService) {
  RealService service(rt, dir.path(), pipes);
  ASSERT_TRUE(service.wait_ready());
  EXPECT_EQ(call(context(), "rotate_password", R"({"password":"new-pw-1"})"), "resolve null");
  EXPECT_EQ(run(rotate_password(context(), "", ServiceExchangeSettings{std::chrono::milliseconds(200)})),
            "reject rotate password via service failed: no answer to RotatePassword within 200 ms");
}

}  // namespace
}  // namespace brimvale::desk::testing
