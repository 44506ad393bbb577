// The command bridge, device registration and the device list, with a real HTTP conductor
// on loopback.

#include <fmt/format.h>

#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "desk_state_test_support.hpp"
#include "device_cred/registration.hpp"
#include "lib/persisted_file.hpp"

namespace brimvale::desk {
namespace {

using brimvale::testing::FakeConductor;
using brimvale::testing::ScriptedReply;
using testing::DeskTest;

constexpr std::string_view kUser = "7a1e2f3c-0000-4000-8000-00000000000a";
constexpr std::string_view kOtherUser = "7a1e2f3c-0000-4000-8000-00000000000f";
constexpr std::string_view kOrg = "0b2c3d4e-0000-4000-8000-00000000000b";
constexpr std::string_view kDevice = "0d0d0d0d-0000-4000-8000-00000000000d";

ScriptedReply json_reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string me_body(bool with_org = true) {
  return fmt::format(R"({{"id":"{}","email":"a@b","email_verified":true{}}})", kUser,
                     with_org ? fmt::format(R"(,"default_org_id":"{}")", kOrg) : std::string());
}

std::string device_json(std::string_view name) {
  return fmt::format(
      R"({{"id":"{}","organization_id":"{}","public_id":"123 456 789","public_id_raw":"123456789",)"
      R"("display_name":"{}","status":"active","is_online":true,"last_seen_at":null,"created_at":"2026-01-02T03:04:05Z"}})",
      kDevice, kOrg, name);
}

std::string register_body(std::string_view organization) {
  return fmt::format(R"({{"device":{},"credential":"dev-cred","organization":{}}})", device_json("Conductor Name"),
                     organization);
}

class DeskCommands : public DeskTest {
 protected:
  FakeConductor server_;
  std::string devices_path_ = fmt::format("/api/v1/orgs/{}/devices", kOrg);

  Persisted signed_in() const {
    Persisted p;
    p.auth_token = "user-token";
    p.user_id = Uuid::parse(kUser);
    p.conductor_url = server_.base_url() + "/";
    return p;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

TEST_F(DeskCommands, BridgeTextsAndTheInlineCommands) {
  const DeskContext c = context();
  EXPECT_EQ(call(c, "Login"), R"(reject "Command Login not found")");
  EXPECT_EQ(call(c, "get_rotation_policy "), R"(reject "Command get_rotation_policy  not found")");
  EXPECT_EQ(call(c, "diag_log", "{}"), R"(reject "command diag_log missing required key msg")");
  const std::string wrong = call(c, "diag_log", R"({"msg":5})");
  EXPECT_TRUE(wrong.starts_with(R"(reject "invalid args `msg` for command `diag_log`: )")) << wrong;
  {
    log::CaptureLogs logs;
    EXPECT_EQ(call(c, "diag_log", R"({"msg":"hello\nINFO forged line\r\u001b[31m","extra":1})"), "resolve null");
    EXPECT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.text().find(R"(INFO brimvale_desk_lib: DIAG-page: hello\nINFO forged line\r\x1b[31m)"),
              std::string::npos)
        << logs.text();
  }
  EXPECT_EQ(call(c, "get_rotation_policy"),
            R"(resolve {"rotate_code_on_disconnect":false,"rotate_password_on_disconnect":false,"lock_host_on_disconnect":false})");
  EXPECT_EQ(call(c, "last_session_event"), "resolve null");
  c.session_state->record(idle_session_snapshot());
  EXPECT_EQ(call(c, "last_session_event"), "resolve " + serialize_session_snapshot(idle_session_snapshot()));
  for (const char* name : {"check_permissions", "check_permissions_gated"}) {
    EXPECT_EQ(call(c, name), R"(resolve {"screen_recording":true,"accessibility":true})");
  }
  EXPECT_EQ(call(c, "request_permission", R"({"pane":"no-such-pane"})"), "resolve null");
  EXPECT_EQ(call(c, "open_permission_pane", R"({"pane":"accessibility"})"), "resolve null");
  EXPECT_EQ(call(c, "dismiss_permissions_gate"), "resolve true");
}

TEST_F(DeskCommands, RegistrationBranches) {
  server_.script("/api/v1/me", json_reply(200, me_body()));
  server_.script(devices_path_, json_reply(200, register_body(R"({"id":"0b2c3d4e-0000-4000-8000-00000000000b","name":"Acme","logo_url":null})")));

  // Signed out: nothing sent.
  EXPECT_EQ(call(context(), "register_machine"), R"(reject "not logged in")");
  Persisted no_user = signed_in();
  no_user.user_id.reset();
  EXPECT_EQ(call(context(no_user), "register_machine"), R"(reject "no user_id in persisted state")");
  EXPECT_EQ(server_.request_count(), 0u);

  // A fresh registration: me, then the POST with the exact body; the state takes the reply.
  const DeskContext c = context(signed_in(), platform::Environment{{"COMPUTERNAME", "DESK-7"}});
  EXPECT_EQ(call(c, "register_machine"), "resolve null");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/me");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer user-token");
  EXPECT_EQ(requests[1].header("X-GF-Client-Class"), std::nullopt);
  const Persisted after = c.app_state->snapshot();
  ASSERT_TRUE(after.machine_fingerprint);
  EXPECT_EQ(requests[1].body, fmt::format(R"({{"fingerprint":"{}","display_name":"DESK-7","platform":"windows"}})",
                                          *after.machine_fingerprint));
  EXPECT_EQ(after.device_credential, "dev-cred");
  EXPECT_EQ(after.host_display_name, "Conductor Name");
  EXPECT_EQ(after.organization_name, "Acme");
  EXPECT_NE(slurp(state_path()).find("Conductor Name"), std::string::npos);

  // 4a: complete: nothing sent.
  EXPECT_EQ(call(c, "register_machine"), "resolve null");
  EXPECT_EQ(server_.request_count(), 2u);

  // 4b: no organisation name: registers again; a reply without one keeps it empty.
  c.app_state->update([](Persisted& p) { p.organization_name = ""; });
  server_.script(devices_path_, json_reply(200, register_body("null")));
  {
    log::CaptureLogs logs;
    EXPECT_EQ(call(c, "register_machine"), "resolve null");
    EXPECT_NE(logs.text().find("re-calling register_device to backfill (v66 self-heal)"), std::string::npos);
  }
  EXPECT_EQ(server_.request_count(), 4u);
  EXPECT_EQ(c.app_state->snapshot().organization_name, "");

  // 4c: a credential without a device id is dropped (and saved) before me.
  c.app_state->update([](Persisted& p) { p.device_id.reset(); });
  server_.script("/api/v1/me", json_reply(401, R"({"error":"token expired"})"));
  EXPECT_EQ(call(c, "register_machine"), R"(reject "401 Unauthorized: token expired")");
  EXPECT_FALSE(c.app_state->snapshot().device_credential);

  // Another user signed in on the same run: the held credential is not theirs.
  server_.script("/api/v1/me", json_reply(200, me_body()));
  server_.script(devices_path_, json_reply(200, register_body(R"({"id":"0b2c3d4e-0000-4000-8000-00000000000b","name":"Acme"})")));
  EXPECT_EQ(call(c, "register_machine"), "resolve null");
  c.app_state->update([](Persisted& p) { p.user_id = Uuid::parse(kOtherUser); });
  const std::size_t before = server_.request_count();
  {
    log::CaptureLogs logs;
    EXPECT_EQ(call(c, "register_machine"), "resolve null");
    EXPECT_NE(logs.text().find("stored device credential belongs to a different user; re-registering"),
              std::string::npos);
  }
  EXPECT_EQ(server_.request_count(), before + 2);
  EXPECT_EQ(c.app_state->snapshot().device_credential_user_id, Uuid::parse(kOtherUser));
}

TEST_F(DeskCommands, RegistrationFailuresAndDisplayNames) {
  // No default organisation: no POST.
  server_.script("/api/v1/me", json_reply(200, me_body(false)));
  EXPECT_EQ(call(context(signed_in()), "register_machine"), R"(reject "conductor did not surface a default_org_id")");
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/v1/me"}));

  server_.script("/api/v1/me", json_reply(200, me_body()));
  server_.script(devices_path_, json_reply(409, R"({"error":"fingerprint taken"})"));
  const DeskContext c = context(signed_in());
  EXPECT_EQ(call(c, "register_machine"), R"(reject "409 Conflict: fingerprint taken")");
  EXPECT_FALSE(c.app_state->snapshot().device_credential);
  EXPECT_TRUE(c.app_state->snapshot().machine_fingerprint);  // filled in all the same

  server_.script(devices_path_, json_reply(200, fmt::format(R"({{"device":{}}})", device_json("x"))));
  const std::string missing = call(c, "register_machine");
  EXPECT_TRUE(missing.starts_with(R"(reject "decode: missing field `credential`)")) << missing;

  EXPECT_EQ(host_display_name_from_env(platform::Environment{{"COMPUTERNAME", "PC"}}), "PC");
  EXPECT_EQ(host_display_name_from_env(platform::Environment{{"HOSTNAME", ""}, {"COMPUTERNAME", "PC"}}), "");
  EXPECT_EQ(host_display_name_from_env(platform::Environment{}), "My Machine");
}

TEST_F(DeskCommands, DeviceList) {
  EXPECT_EQ(call(context(), "list_my_devices"), R"(reject "not logged in")");
  EXPECT_EQ(server_.request_count(), 0u);

  server_.script("/api/v1/me", json_reply(200, me_body(false)));
  EXPECT_EQ(call(context(signed_in()), "list_my_devices"), "resolve []");
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/v1/me"}));

  server_.script("/api/v1/me", json_reply(200, me_body()));
  const std::string three = "[" + device_json("a") + "," + device_json("b") + "," + device_json("c") + "]";
  server_.script(devices_path_, json_reply(200, three));
  const std::string listed = call(context(signed_in()), "list_my_devices");
  EXPECT_TRUE(listed.starts_with("resolve [")) << listed;
  EXPECT_LT(listed.find("\"display_name\":\"a\""), listed.find("\"display_name\":\"b\""));
  EXPECT_LT(listed.find("\"display_name\":\"b\""), listed.find("\"display_name\":\"c\""));
  EXPECT_EQ(server_.requests().back().path, devices_path_);  // one slash after the host

  server_.script(devices_path_, json_reply(200, device_json("one")));
  const std::string object = call(context(signed_in()), "list_my_devices");
  EXPECT_TRUE(object.starts_with(R"(reject "decode: )")) << object;

  server_.script("/api/v1/me", json_reply(401, R"({"error":"token expired"})"));
  const std::size_t before = server_.request_count();
  EXPECT_EQ(call(context(signed_in()), "list_my_devices"), R"(reject "401 Unauthorized: token expired")");
  EXPECT_EQ(server_.request_count(), before + 1);
}

TEST_F(DeskCommands, ATokenIsNotSentOverPlainHttpToARemoteConductor) {
  Persisted p = signed_in();
  p.conductor_url = "http://192.0.2.1";
  const std::string refused = call(context(p), "list_my_devices");
  EXPECT_TRUE(refused.starts_with(R"(reject "transport: refusing to send credentials over plain http)")) << refused;
}

}  // namespace
}  // namespace brimvale::desk
