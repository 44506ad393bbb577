// start_session against the fake conductor on loopback and a recorded ui pipe: the request
// each mode hands the service, field by field, and the texts of each failure.

#include <algorithm>

#include "account_test_support.hpp"
#include "lib/cmd_start_session.hpp"

namespace brimvale::desk::testing {
namespace {

constexpr std::string_view kPickPath = "/api/v1/relays/pick";
constexpr std::string_view kConnectPath = "/api/v1/devices/self/relay-connect";
constexpr std::string_view kPick =
    R"({"relay_addr":"127.0.0.1:4433","relay":{"display_name":"Relay","region":"eu","tls_fingerprint":"ab12cd"}})";
constexpr std::string_view kNoPipe = R"(open ui pipe (\\\\.\\pipe\\brimvale-host-ui): No such file or directory (os error 2))";

Persisted provisioned(std::string_view conductor) {
  Persisted p;
  p.conductor_url = std::string(conductor);
  p.device_credential = "dev-cred";
  p.device_id = Uuid::parse("0D0D0D0D-0000-4000-8000-00000000000D");
  p.public_id_raw = "555666777";
  return p;
}

class StartSession : public CommandsTest {
 protected:
  // Runs the command while the recorded service plays one delegation; the frame it got and
  // the command's answer.
  std::pair<std::string, std::string> delegated(const DeskContext& c, std::string_view args) {
    RecordingUiService service(pipes_);
    auto answer = begin(c, "start_session", args);
    std::string frame = service.serve_one_request();
    return {frame, answer->wait()};
  }
  // Runs the command where it must not reach the service: no listener at all when
  // `service_down`, else one that must stay unvisited.
  std::string refused(const DeskContext& c, std::string_view args, bool service_down = false) {
    if (service_down) return call(c, "start_session", args);
    RecordingUiService service(pipes_);
    std::string answer = call(c, "start_session", args);
    EXPECT_FALSE(service.has_waiting_client()) << args;
    return answer;
  }
};

TEST_F(StartSession, AnonymousRequestAndDesiredCodes) {
  server_.script(std::string(kPickPath), reply_of(200, std::string(kPick)));
  const DeskContext c = desk(with_conductor());
  const std::string head = R"({"kind":"start_code_session","relay_addr":"127.0.0.1:4433","password":"pw-12345")";
  const std::string tail = R"(,"relay_tls_fingerprint":"ab12cd"})";
  struct Case {
    std::string_view args;
    std::string frame;
  };
  const Case cases[] = {
      {R"({"mode":"anonymous","password":"pw-12345","desired_code":"123-456-789"})",
       head + R"(,"desired_code":"123456789")" + tail},
      {R"({"mode":"anonymous","password":"pw-12345","desired_code":"123 456 789"})",
       head + R"(,"desired_code":"123456789")" + tail},
      // Digits of other scripts are no digits: "١" (Arabic-Indic one) drops out.
      {R"({"mode":"anonymous","password":"pw-12345","desired_code":"12345678\u0661"})", head + tail},
      {R"({"mode":"anonymous","password":"pw-12345","desired_code":"12345678"})", head + tail},
      {R"({"mode":"anonymous","password":"pw-12345","desired_code":"1234567890"})", head + tail},
      {R"({"mode":"anonymous","password":"pw-12345","desired_code":""})", head + tail},
      {R"({"mode":"anonymous","password":"pw-12345","desired_code":null})", head + tail},
      {R"({"password":"pw-12345","mode":"anonymous"})", head + tail},
      // No password: the key is still there, empty.
      {R"({"mode":"anonymous"})",
       R"({"kind":"start_code_session","relay_addr":"127.0.0.1:4433","password":"")" + tail},
      {R"({"mode":"anonymous","password":null,"unknown":[1,2]})",
       R"({"kind":"start_code_session","relay_addr":"127.0.0.1:4433","password":"")" + tail},
  };
  for (const auto& k : cases) {
    const auto [frame, answer] = delegated(c, fmt::format(R"({{"args":{}}})", k.args));
    EXPECT_EQ(frame, k.frame) << k.args;
    EXPECT_EQ(answer, "resolve null") << k.args;
  }
  // The pick is anonymous and unmarked.
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.method + " " + r.path, "GET " + std::string(kPickPath));
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    EXPECT_EQ(r.header("X-GF-Client-Class"), std::nullopt);
  }

  // A relay without a fingerprint gives none.
  server_.script(std::string(kPickPath),
                 reply_of(200, R"({"relay_addr":"10.0.0.1:1","relay":{"display_name":"R","region":"x"}})"));
  EXPECT_EQ(delegated(c, R"({"args":{"mode":"anonymous","password":"p"}})").first,
            R"({"kind":"start_code_session","relay_addr":"10.0.0.1:1","password":"p"})");
  EXPECT_TRUE(c.app_state->rotation_policy() == RotationPolicy{});
}

TEST_F(StartSession, TicketRequestCarriesThePolicy) {
  const std::string full_reply =
      R"({"relay_addr":"relay.example:443","ticket":"t-secret","expires_at":"2026-05-01T12:00:00Z",)"
      R"("relay":{"display_name":"R","region":"eu","tls_fingerprint":"fp99"},)"
      R"("policy_id":"11111111-2222-4333-8444-555555555555","policy_name":"Strict","policy_hash":"h1",)"
      R"("code_mode_access":"org_only","blackout_window_classes":"A\nB","blackout_title_patterns":"*bank*",)"
      R"("allow_clipboard":false,"allow_file_transfer":true,"restrict_file_transfer_to_home":true,"allow_audio":false,)"
      R"("allow_blackout":true,"allow_input_blocking":false,"multi_viewer":true,"lock_host_on_disconnect":true,)"
      R"("rotate_code_on_disconnect":true,"rotate_password_on_disconnect":true,"show_remote_cursor":false,)"
      R"("remove_remote_wallpaper":true})";
  const std::string full_frame =
      R"({"kind":"start_code_session","relay_addr":"relay.example:443","password":"pw-1",)"
      R"("desired_code":"555666777","owner_device_id":"0d0d0d0d-0000-4000-8000-00000000000d",)"
      R"("relay_tls_fingerprint":"fp99","code_mode_access":"org_only","blackout_window_classes":"A\nB",)"
      R"("blackout_title_patterns":"*bank*","rotate_password_on_disconnect":true,"rotate_code_on_disconnect":true,)"
      R"("lock_host_on_disconnect":true,"remove_remote_wallpaper":true,"show_remote_cursor":false,)"
      R"("allow_input_blocking":false,"allow_audio":false,"allow_blackout":true,"allow_clipboard":false,)"
      R"("allow_file_transfer":true,"restrict_file_transfer_to_home":true,"multi_viewer":true})";
  const std::string bare_head =
      R"({"kind":"start_code_session","relay_addr":"r:1","password":"","desired_code":"555666777",)"
      R"("owner_device_id":"0d0d0d0d-0000-4000-8000-00000000000d",)";
  struct Case {
    std::string name;
    std::string reply;
    std::string args;
    std::string frame;
    RotationPolicy stored;
  };
  const Case cases[] = {
      {"every field", full_reply, R"({"mode":"ticket","password":"pw-1","desired_code":"111222333"})", full_frame,
       {true, true, true}},
      {"only the required fields", R"({"relay_addr":"r:1","ticket":"t","expires_at":"2026-05-01T12:00:00+02:00"})",
       R"({"mode":"ticket"})",
       bare_head +
           R"("rotate_password_on_disconnect":false,"rotate_code_on_disconnect":false,"lock_host_on_disconnect":false})",
       {false, false, false}},
      {"one switch, nulls and a relay without fingerprint",
       R"({"relay_addr":"r:1","ticket":"t","expires_at":"2026-05-01T12:00:00Z","rotate_code_on_disconnect":true,)"
       R"("relay":{"display_name":"R","region":"eu","tls_fingerprint":null},"allow_audio":false,"multi_viewer":null,)"
       R"("lock_host_on_disconnect":null})",
       R"({"mode":"ticket","password":null})",
       bare_head +
           R"("rotate_password_on_disconnect":false,"rotate_code_on_disconnect":true,"lock_host_on_disconnect":false,)"
           R"("allow_audio":false})",
       {true, false, false}},
  };
  const DeskContext c = desk(provisioned(server_.base_url()));
  for (const auto& k : cases) {
    server_.script(std::string(kConnectPath), reply_of(200, k.reply));
    const std::size_t before = server_.request_count();
    const auto [frame, answer] = delegated(c, R"({"args":)" + k.args + "}");
    EXPECT_EQ(frame, k.frame) << k.name;
    EXPECT_EQ(answer, "resolve null") << k.name;
    EXPECT_TRUE(c.app_state->rotation_policy() == k.stored) << k.name;
    ASSERT_EQ(server_.request_count(), before + 1);
    const auto r = server_.requests().back();
    EXPECT_EQ(r.method + " " + r.path, "POST " + std::string(kConnectPath));
    EXPECT_EQ(r.body, R"({"region_hint":null})");
    EXPECT_EQ(r.header("Authorization"), "Bearer dev-cred");
    EXPECT_EQ(r.header("X-GF-Client-Class"), std::nullopt);
  }
  EXPECT_EQ(call(c, "get_rotation_policy"),
            R"(resolve {"rotate_code_on_disconnect":true,"rotate_password_on_disconnect":false,"lock_host_on_disconnect":false})");
}

TEST_F(StartSession, TicketRegistersFirstWithOnlyAUserToken) {
  server_.script("/api/v1/me", reply_of(200, user_json()));
  server_.script(fmt::format("/api/v1/orgs/{}/devices", kAcctOrg), reply_of(200, registration_json("fresh-cred")));
  server_.script(std::string(kConnectPath),
                 reply_of(200, R"({"relay_addr":"r:1","ticket":"t","expires_at":"2026-05-01T12:00:00Z"})"));
  Persisted signed_in = with_conductor();
  signed_in.auth_token = "user-token";
  signed_in.user_id = Uuid::parse(kAcctUser);
  const DeskContext c = desk(signed_in);
  const auto [frame, answer] = delegated(c, R"({"args":{"mode":"ticket","password":"pw"}})");
  EXPECT_EQ(answer, "resolve null");
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /api/v1/me",
                                                       fmt::format("POST /api/v1/orgs/{}/devices", kAcctOrg),
                                                       "POST " + std::string(kConnectPath)}));
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer fresh-cred");
  // The registration's device and public id are what the request carries.
  EXPECT_NE(frame.find(R"("desired_code":"987654321","owner_device_id":"0d0d0d0d-0000-4000-8000-00000000000d")"),
            std::string::npos)
      << frame;

  // A registration that fails: its text, and no relay connection.
  server_.script("/api/v1/me", reply_of(401, R"({"error":"token expired"})"));
  const DeskContext again = desk(signed_in);
  EXPECT_EQ(refused(again, R"({"args":{"mode":"ticket"}})"), R"(reject "401 Unauthorized: token expired")");
  EXPECT_EQ(server_.requests().back().path, "/api/v1/me");
}

TEST_F(StartSession, FailureTexts) {
  server_.script(std::string(kPickPath), reply_of(503, R"({"error":"no relays"})"));
  server_.script(std::string(kConnectPath), reply_of(401, R"({"error":"token expired"})"));
  const RotationPolicy earlier{true, true, true};
  struct Case {
    std::string name;
    Persisted state;
    std::string args;
    std::string answer;
    std::vector<std::string> requests;
    std::optional<std::string> warning;
  };
  Persisted no_device = provisioned(server_.base_url());
  no_device.device_id.reset();
  Persisted no_public_id = provisioned(server_.base_url());
  no_public_id.public_id_raw.reset();
  const std::string connect = "POST " + std::string(kConnectPath);
  const Case cases[] = {
      {"nothing held", with_conductor(), R"({"mode":"ticket"})",
       R"x(reject "host is not provisioned: needs either a logged-in user (generic mode) or an install-token bootstrap (configured mode)")x",
       {}, std::nullopt},
      {"no device id", no_device, R"({"mode":"ticket"})",
       R"(reject "ticket mode requires a registered device — re-login via brimvale-desk")", {}, std::nullopt},
      {"no public id", no_public_id, R"({"mode":"ticket"})",
       R"(reject "ticket mode requires device_public_id in state.json — re-login via brimvale-desk")", {}, std::nullopt},
      {"relay connect refused", provisioned(server_.base_url()), R"({"mode":"ticket","password":"pw-x"})",
       R"(reject "device_relay_connect: device_relay_connect: 401 Unauthorized: token expired")", {connect},
       " WARN brimvale_desk_lib: ticket: device_relay_connect failed error=device_relay_connect: 401 Unauthorized: "
       "token expired"},
      {"pick refused", with_conductor(), R"({"mode":"anonymous","password":"pw-x"})",
       R"(reject "relay pick failed: relay pick: 503 Service Unavailable: no relays")",
       {"GET " + std::string(kPickPath)},
       " WARN brimvale_desk_lib: relay-pick failed; cannot delegate to brimvale-host-service error=relay pick: 503 "
       "Service Unavailable: no relays"},
  };
  const std::string ticket_line = " INFO brimvale_desk_lib: DIAG start_session called args=Ticket";
  const std::string anonymous_line =
      " INFO brimvale_desk_lib: DIAG start_session called args=Anonymous { desired_code: None }";
  for (const auto& k : cases) {
    const std::size_t before = server_.request_count();
    const DeskContext c = desk(k.state);
    c.app_state->set_rotation_policy(earlier);
    log::CaptureLogs logs;
    EXPECT_EQ(refused(c, R"({"args":)" + k.args + "}"), k.answer) << k.name;
    const auto requests = request_lines();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()),
              k.requests)
        << k.name;
    EXPECT_TRUE(c.app_state->rotation_policy() == earlier) << k.name;
    const auto lines = untimed(logs);
    EXPECT_EQ(lines.front(), k.args.find("ticket") != std::string::npos ? ticket_line : anonymous_line) << k.name;
    if (k.warning) EXPECT_NE(std::find(lines.begin(), lines.end(), *k.warning), lines.end()) << k.name;
    for (const auto& l : lines) EXPECT_EQ(l.find("pw-x"), std::string::npos) << l;
  }
}

TEST_F(StartSession, ThePagesCodeCannotForgeLogLines) {
  server_.script(std::string(kPickPath), reply_of(503, R"({"error":"no relays"})"));
  log::CaptureLogs logs;
  EXPECT_TRUE(call(desk(with_conductor()), "start_session",
                   R"({"args":{"mode":"anonymous","password":"pw-x","desired_code":"1\nINFO forged \u001b[31m"}})")
                  .starts_with("reject "));
  const auto lines = untimed(logs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"( INFO brimvale_desk_lib: DIAG start_session called args=Anonymous { desired_code: Some("1\nINFO forged \u{1b}[31m") })");
}

TEST_F(StartSession, ServiceStopped) {
  server_.script(std::string(kPickPath), reply_of(200, std::string(kPick)));
  server_.script(std::string(kConnectPath),
                 reply_of(200, R"({"relay_addr":"r:1","ticket":"t","expires_at":"2026-05-01T12:00:00Z",)"
                               R"("lock_host_on_disconnect":true})"));
  {
    log::CaptureLogs logs;
    EXPECT_EQ(refused(desk(with_conductor()), R"({"args":{"mode":"anonymous"}})", true),
              fmt::format(R"(reject "brimvale-host-service unavailable: {}")", kNoPipe));
    const auto lines = untimed(logs);
    EXPECT_EQ(lines.back(),
              R"( WARN brimvale_desk_lib: brimvale-host-service delegation unavailable (anonymous) error=open ui pipe (\\.\pipe\brimvale-host-ui): No such file or directory (os error 2))");
  }
  EXPECT_EQ(server_.request_count(), 1u);  // the relay was picked first

  // Ticket mode: the flags are stored before the service is tried.
  const DeskContext c = desk(provisioned(server_.base_url()));
  EXPECT_EQ(refused(c, R"({"args":{"mode":"ticket"}})", true),
            fmt::format(R"(reject "service unavailable: {}")", kNoPipe));
  EXPECT_TRUE(c.app_state->rotation_policy() == (RotationPolicy{false, false, true}));
}

TEST_F(StartSession, ArgumentsAreReadStrictly) {
  const DeskContext c = desk(with_conductor());
  const std::string prefix = "reject \"invalid args `args` for command `start_session`: ";
  struct Case {
    std::string_view args;
    std::string answer;
  };
  const Case cases[] = {
      {R"({})", R"(reject "command start_session missing required key args")"},
      {R"({"args":{"password":"pw-x"}})", prefix + "missing field `mode`\""},
      {R"({"args":{"mode":"Ticket"}})", prefix + "unknown variant `Ticket`, expected `ticket` or `anonymous`\""},
      {R"({"args":{"mode":"ticket","mode":"anonymous"}})", prefix + "duplicate field `mode`\""},
      {R"({"args":{"mode":"anonymous","password":"a","password":"pw-x"}})", prefix + "duplicate field `password`\""},
      {R"({"args":"anonymous"})",
       prefix + R"(invalid type: string \"anonymous\", expected internally tagged enum StartSessionArgs")"},
      {R"({"args":{"mode":"anonymous","desired_code":5}})", prefix + "invalid type: integer `5`, expected a string\""},
  };
  RecordingUiService service(pipes_);
  for (const auto& k : cases) {
    log::CaptureLogs logs;
    EXPECT_EQ(call(c, "start_session", k.args), k.answer) << k.args;
    EXPECT_TRUE(logs.lines().empty()) << k.args;
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(service.has_waiting_client());
}

TEST(StartSessionArgsCodec, DesiredCodeNormalisation) {
  EXPECT_EQ(normalise_desired_code("１２３456789"), std::nullopt);  // full-width digits are not ASCII
  EXPECT_EQ(normalise_desired_code(" 12a3-45b6 789 "), "123456789");
  EXPECT_EQ(normalise_desired_code(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace brimvale::desk::testing
