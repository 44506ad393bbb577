// device_state, auth_state, provision_device and clear_device against a scripted service on
// the real ui pipe and against the host service's own ui pipe server.

#include <fstream>

#include "control_test_support.hpp"
#include "lib/cmd_device.hpp"
#include "lib/persisted_file.hpp"

namespace brimvale::desk::testing {
namespace {

constexpr std::string_view kQueryConfig = R"({"kind":"query_config"})";
constexpr std::string_view kPushIdle = R"({"kind":"code_session_status","status":"idle"})";

std::string view_json(std::string_view provisioned, std::string_view configured, std::string_view rest) {
  return fmt::format(R"(resolve {{"provisioned":{},"configured":{},{}}})", provisioned, configured, rest);
}

std::string fresh_view() {
  return view_json("false", "false",
                   R"("device_id":null,"public_id_raw":null,"public_id":null,"display_name":null,"organization_id":null,)"
                   R"("organization_name":null,"organization_logo_url":null,"deployment_config_id":null,)"
                   R"("deployment_config_name":null,"deployment_logo_url":null)");
}

class DeviceCommands : public ControlTest {};

TEST_F(DeviceCommands, DeviceStateMergesTheServicesConfigIntoTheDesksRecord) {
  Persisted desk_only;
  desk_only.device_credential = "dev-cred";
  desk_only.device_id = Uuid::parse(kDeviceId);
  desk_only.organization_id = Uuid::parse(kOrgId);
  desk_only.organization_name = "Desk Org";
  desk_only.host_display_name = "DESK-7";
  Persisted stored_public_id = desk_only;
  stored_public_id.public_id_raw = "123456789";
  Persisted named;
  named.host_display_name = "DESK-7";

  constexpr std::string_view kServiceConfig =
      R"({"kind":"config","conductor_url":"https://elsewhere","has_credential":true,"device_public_id_raw":"987654321",)"
      R"("organization_name":"Service Org","organization_logo_url":"https://logo/org","deployment_logo_url":"https://logo/dep"})";
  struct Case {
    std::string_view name;
    Persisted local;
    std::optional<std::string_view> service_reply;  // none: the service is not running
    std::string expected;
  };
  const Case cases[] = {
      {"fresh, service down", {}, std::nullopt, fresh_view()},
      {"provisioned by the service only", named, kServiceConfig,
       view_json("true", "true",
                 R"("device_id":null,"public_id_raw":"987654321","public_id":"987 654 321","display_name":"DESK-7",)"
                 R"("organization_id":null,"organization_name":"Service Org","organization_logo_url":"https://logo/org",)"
                 R"("deployment_config_id":null,"deployment_config_name":null,"deployment_logo_url":"https://logo/dep")")},
      {"registered by the desk only", desk_only, R"({"kind":"config","has_credential":false,"organization_name":"Service Org"})",
       view_json("true", "false",
                 fmt::format(R"("device_id":"{}","public_id_raw":null,"public_id":null,"display_name":"DESK-7",)"
                             R"("organization_id":"{}","organization_name":"Desk Org","organization_logo_url":null,)"
                             R"("deployment_config_id":null,"deployment_config_name":null,"deployment_logo_url":null)",
                             kDeviceId, kOrgId))},
      {"held values are never replaced", stored_public_id, kServiceConfig,
       view_json("true", "true",
                 fmt::format(R"("device_id":"{}","public_id_raw":"123456789","public_id":"123 456 789",)"
                             R"("display_name":"DESK-7","organization_id":"{}","organization_name":"Desk Org",)"
                             R"("organization_logo_url":"https://logo/org","deployment_config_id":null,)"
                             R"("deployment_config_name":null,"deployment_logo_url":"https://logo/dep")",
                             kDeviceId, kOrgId))},
      {"another reply leaves the local record", desk_only, R"({"kind":"pong"})",
       view_json("true", "false",
                 fmt::format(R"("device_id":"{}","public_id_raw":null,"public_id":null,"display_name":"DESK-7",)"
                             R"("organization_id":"{}","organization_name":"Desk Org","organization_logo_url":null,)"
                             R"("deployment_config_id":null,"deployment_config_name":null,"deployment_logo_url":null)",
                             kDeviceId, kOrgId))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeskContext desk = context(c.local);
    if (!c.service_reply) {
      EXPECT_EQ(call(desk, "device_state"), c.expected);
      continue;
    }
    ScriptedService service(pipes);
    auto responder = invoke(desk, "device_state");
    PipePeer peer = service.accept_hello();
    // A status push before the answer is passed over.
    peer.send_frame(kPushIdle);
    EXPECT_EQ(peer.expect_frame(), kQueryConfig);
    peer.send_frame(*c.service_reply);
    EXPECT_EQ(answer(*responder), c.expected);
    EXPECT_EQ(desk.app_state->snapshot(), c.local) << "device_state changes nothing";
  }
  // No line for an unreachable service or an unexpected reply.
  EXPECT_EQ(desk_lines(), std::vector<std::string>{});
}

TEST_F(DeviceCommands, AuthStateReportsTheStoredUrlNotTheEnvironments) {
  const platform::Environment env{{"GF_CONDUCTOR_URL", "https://from-env.example"}};
  EXPECT_EQ(call(context({}, env), "auth_state"),
            R"(resolve {"logged_in":false,"email":null,"conductor_url":"https://conductor.brimvale.com","has_machine_credential":false})");
  EXPECT_EQ(call(context(registered("https://stored.example/"), env), "auth_state"),
            R"(resolve {"logged_in":true,"email":"ada@example.com","conductor_url":"https://stored.example/","has_machine_credential":true})");
}

TEST_F(DeviceCommands, ProvisionDeviceJudgesTheServicesReply) {
  const platform::Environment env{{"GF_CONDUCTOR_URL", "https://bind.example//"}};
  const std::string expected_request =
      R"({"kind":"provision_with_token","install_token":"tok-1","conductor_url":"https://bind.example"})";
  struct Case {
    std::string_view name;
    std::string_view reply;
    std::string expected;
  };
  const Case cases[] = {
      {"bound", R"({"kind":"provision_result","ok":true,"device_public_id_raw":"123456789","organization_name":"Acme"})",
       view_json("true", "true",
                 R"("device_id":null,"public_id_raw":"123456789","public_id":"123 456 789","display_name":null,)"
                 R"("organization_id":null,"organization_name":"Acme","organization_logo_url":null,)"
                 R"("deployment_config_id":null,"deployment_config_name":null,"deployment_logo_url":null)")},
      {"bound without details", R"({"kind":"provision_result","ok":true})",
       view_json("true", "true",
                 R"("device_id":null,"public_id_raw":null,"public_id":null,"display_name":null,)"
                 R"("organization_id":null,"organization_name":null,"organization_logo_url":null,)"
                 R"("deployment_config_id":null,"deployment_config_name":null,"deployment_logo_url":null)")},
      {"the service's own text", R"({"kind":"provision_result","ok":false,"error":"install exchange returned 409 Conflict: taken"})",
       R"(reject "install exchange returned 409 Conflict: taken")"},
      {"refused without a text", R"({"kind":"provision_result","ok":false})", R"(reject "provisioning failed")"},
      {"a pong", R"({"kind":"pong"})", R"(reject "unexpected brimvale-host-service reply to ProvisionWithToken: Pong")"},
  };
  ScriptedService service(pipes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Persisted before = registered("https://stored.example");
    const DeskContext desk = context(before, env);
    // Missing `platform` and null `platform` are both accepted.
    const std::string_view args = c.name == std::string_view("bound")
                                      ? R"({"req":{"install_token":"tok-1","fingerprint":"fp","display_name":"PC"}})"
                                      : R"({"req":{"install_token":"tok-1","fingerprint":"fp","display_name":"PC","platform":null}})";
    auto responder = invoke(desk, "provision_device", args);
    PipePeer peer = service.accept_hello();
    EXPECT_EQ(peer.expect_frame(), expected_request);
    peer.send_frame(c.reply);
    EXPECT_EQ(answer(*responder), c.expected);
    EXPECT_EQ(desk.app_state->snapshot(), before) << "the binding is the service's";
  }

  // A request the dispatcher refuses sends nothing: the next connection is the next call's.
  const DeskContext desk = context({}, env);
  const std::string refused =
      call(desk, "provision_device", R"({"req":{"install_token":"tok-2","fingerprint":"fp","platform":"linux"}})");
  EXPECT_EQ(refused, R"(reject "invalid args `req` for command `provision_device`: missing field `display_name`")");
  auto responder = invoke(desk, "provision_device",
                          R"({"req":{"install_token":"tok-1","fingerprint":"fp","display_name":"PC","platform":"linux"}})");
  PipePeer peer = service.accept_hello();
  EXPECT_EQ(peer.expect_frame(), expected_request);
  peer.send_frame(R"({"kind":"provision_result","ok":false})");
  EXPECT_EQ(answer(*responder), R"(reject "provisioning failed")");
}

TEST_F(DeviceCommands, ProvisionDeviceWithTheServiceDown) {
  const std::string a =
      call(context(), "provision_device", R"({"req":{"install_token":"t","fingerprint":"f","display_name":"d"}})");
  EXPECT_TRUE(a.starts_with(R"(reject "could not reach brimvale-host-service to provision: open ui pipe: )")) << a;
  EXPECT_GT(a.size(), std::string_view(R"(reject "could not reach brimvale-host-service to provision: open ui pipe: ")").size());
}

// Binding through the host service's own ui pipe server: a peer it does not privilege gets its
// refusal text; a privileged one is bound by the service's exchange with the conductor, and the
// next device_state shows the service's view.
TEST_F(DeviceCommands, ProvisionThroughTheRealService) {
  struct NotPrivileged final : host_service::win::pipe::PipePeerPolicy {
    bool ui_peer_allowed(const platform::PeerCredentials&) override { return true; }
    bool ui_peer_privileged(const platform::PeerCredentials&) override { return false; }
    bool agent_peer_allowed(const platform::PeerCredentials&) override { return false; }
    std::optional<AgentAdmission> admit_agent(const platform::PeerCredentials&, std::uint32_t) override {
      return std::nullopt;
    }
    bool audio_peer_allowed(const platform::PeerCredentials&) override { return false; }
  };
  FakeConductor conductor;
  conductor.script("/api/v1/install/exchange",
                   reply_of(201, R"({"device":{"id":"dev-1","public_id":"123 456 789","public_id_raw":"123456789","display_name":"PC1"},)"
                                 R"("deployment":{"id":"dep-1","name":"Main"},"organization":{"id":"org-1","name":"Acme"},)"
                                 R"("credential":"cred-xyz"})"));
  const platform::Environment env{{"GF_CONDUCTOR_URL", conductor.base_url() + "/"}};
  const std::string_view args = R"({"req":{"install_token":"tok-real","fingerprint":"fp","display_name":"PC"}})";
  {
    // In a run folder of its own: its accept loop outlives this block.
    const platform::NamedPipes other_pipes(dir.path() / "run-refusing");
    std::filesystem::create_directories(other_pipes.run_dir());
    std::filesystem::permissions(other_pipes.run_dir(), std::filesystem::perms(0755));
    RealService refusing(rt, dir.path() / "refusing", other_pipes, std::make_shared<NotPrivileged>());
    ASSERT_TRUE(refusing.wait_ready());
    DeskContext desk = context(registered("https://stored.example"), env);
    desk.ui_pipe = UiPipeAddress::of_process(other_pipes);
    EXPECT_EQ(call(desk, "provision_device", args),
              R"(reject "refused: only an administrator or the desk app started by the service may change the machine's provisioning")");
    EXPECT_EQ(conductor.request_count(), 0u);

    // Its refusal to clear is an error status, which is no answer: the wait ends at its bound,
    // with the warning, and the desk forgets its registration all the same.
    EXPECT_EQ(run(clear_device(desk, ServiceExchangeSettings{std::chrono::milliseconds(200)})), "resolve null");
    EXPECT_TRUE(logged(" WARN brimvale_desk_lib::device_cred: clear_device: could not reach service/daemon to deprovision "
                       "error=no answer to ClearProvisioning within 200 ms"))
        << logs.text();
    EXPECT_FALSE(desk.app_state->snapshot().device_credential);
  }

  std::ofstream(dir.path() / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  host_service::ExchangeOptions exchange;
  exchange.insecure_mode = false;
  RealService service(rt, dir.path(), pipes, nullptr, exchange);
  ASSERT_TRUE(service.wait_ready());
  const DeskContext desk = context({}, env);
  const std::string bound =
      view_json("true", "true",
                R"("device_id":null,"public_id_raw":"123456789","public_id":"123 456 789","display_name":null,)"
                R"("organization_id":null,"organization_name":"Acme","organization_logo_url":null,)"
                R"("deployment_config_id":null,"deployment_config_name":null,"deployment_logo_url":null)");
  EXPECT_EQ(call(desk, "provision_device", args), bound);
  const auto requests = conductor.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/install/exchange");
  EXPECT_NE(requests[0].body.find("tok-real"), std::string::npos);

  // The desk keeps nothing; the service's Config shows the binding, and clearing ends it.
  EXPECT_EQ(desk.app_state->snapshot(), Persisted{});
  EXPECT_EQ(call(desk, "device_state"), bound);
  EXPECT_EQ(call(desk, "clear_device"), "resolve null");
  EXPECT_EQ(call(desk, "device_state"), fresh_view());
}

TEST_F(DeviceCommands, ClearDeviceForgetsTheRegistrationEvenWithTheServiceDown) {
  FakeConductor conductor;
  Persisted before = registered(conductor.base_url());
  before.user_id = Uuid::parse("7a1e2f3c-0000-4000-8000-00000000000a");
  before.machine_fingerprint = "fp-1";
  before.host_display_name = "DESK-7";
  before.organization_logo_url = "https://logo/org";
  before.deployment_config_id = Uuid::parse(kDeploymentId);
  before.deployment_config_name = "Main";
  before.deployment_logo_url = "https://logo/dep";
  before.device_credential_user_id = before.user_id;
  const DeskContext desk = context(before);

  EXPECT_EQ(call(desk, "clear_device"), "resolve null");
  const auto lines = desk_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      " WARN brimvale_desk_lib::device_cred: clear_device: could not reach service/daemon to deprovision error=open ui pipe: "))
      << lines[0];

  Persisted kept;
  kept.auth_token = before.auth_token;
  kept.user_email = before.user_email;
  kept.user_id = before.user_id;
  kept.machine_fingerprint = before.machine_fingerprint;
  kept.host_display_name = before.host_display_name;
  kept.conductor_url = before.conductor_url;
  EXPECT_EQ(desk.app_state->snapshot(), kept);
  Persisted saved = kept;
  saved.conductor_url.reset();  // in memory only
  EXPECT_EQ(load_persisted(folders), saved);

  // Until a new registration the machine's own calls have nothing to go with.
  EXPECT_EQ(call(desk, "device_post_ad_hoc_password", R"({"password":"pw"})"), R"(reject "device not provisioned")");
  EXPECT_EQ(call(desk, "device_request_help", R"({"req":{}})"), R"(reject "device not provisioned")");
  EXPECT_EQ(conductor.request_count(), 0u);
  EXPECT_TRUE(call(desk, "auth_state").ends_with(R"("has_machine_credential":false})"));
}

TEST_F(DeviceCommands, ClearDeviceTellsTheServiceAndReportsAFailedSave) {
  ScriptedService service(pipes);
  // The roaming folder is a file: state.json cannot be written.
  brimvale::testing::put_file(dir.path() / "roaming", "not a folder");
  const DeskContext desk = context(registered("https://stored.example"));
  auto responder = invoke(desk, "clear_device");
  PipePeer peer = service.accept_hello();
  EXPECT_EQ(peer.expect_frame(), R"({"kind":"clear_provisioning"})");
  peer.send_frame(R"({"kind":"pong"})");
  const std::string a = answer(*responder);
  EXPECT_TRUE(a.starts_with(R"(reject "failed to save state: mkdir )")) << a;
  EXPECT_FALSE(desk.app_state->snapshot().device_credential) << "cleared all the same";
  EXPECT_EQ(desk_lines(), std::vector<std::string>{}) << "the service was told";
}

}  // namespace
}  // namespace brimvale::desk::testing
