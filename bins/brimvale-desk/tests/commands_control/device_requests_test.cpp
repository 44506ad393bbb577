// The machine's own requests to the conductor, the ad-hoc password and the help request,
// against a real HTTP conductor on loopback.

#include "control_test_support.hpp"
#include "lib/cmd_help.hpp"
#include "lib/cmd_session_control.hpp"

namespace brimvale::desk::testing {
namespace {

constexpr std::string_view kUnreachableConductor = "https://stored.invalid";

class DeviceRequests : public ControlTest {
 protected:
  // The registered machine with GF_CONDUCTOR_URL on the test's conductor (with a trailing
  // "/", which goes): the stored URL is never used by these calls.
  DeskContext machine(std::optional<Uuid> deployment = std::nullopt) {
    Persisted p = registered(std::string(kUnreachableConductor));
    p.deployment_config_id = deployment;
    return context(p, platform::Environment{{"GF_CONDUCTOR_URL", conductor.base_url() + "/"}});
  }

  std::string ad_hoc_path = fmt::format("/api/v1/orgs/{}/devices/{}/ad-hoc-password", kOrgId, kDeviceId);
  std::string help_path = fmt::format("/api/v1/orgs/{}/devices/{}/support-request", kOrgId, kDeviceId);
  FakeConductor conductor;
};

void expect_device_request(const brimvale::testing::RecordedRequest& r, std::string_view path, std::string_view body) {
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(r.header("Authorization"), "Bearer dev-cred");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-GF-Client-Class"), std::nullopt);
  EXPECT_EQ(r.body, body);
}

TEST_F(DeviceRequests, AdHocPasswordReplies) {
  ScriptedReply redirect = reply_of(302, "");
  redirect.headers.emplace_back("Location", "/elsewhere");
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    std::string expected;
  };
  const Case cases[] = {
      {"no content", reply_of(204, ""), "resolve null"},
      {"a body is not read", reply_of(200, "not json"), "resolve null"},
      {"refused", reply_of(403, "denied", "text/plain"),
       R"(reject "ad-hoc password push failed (403 Forbidden): denied")"},
      {"refused without a body", reply_of(500, ""), R"(reject "ad-hoc password push failed (500 Internal Server Error): ")"},
      {"an unknown status", reply_of(599, R"({"error":"x"})"),
       R"(reject "ad-hoc password push failed (599 <unknown status code>): {\"error\":\"x\"}")"},
      {"a redirect is not followed", redirect, R"(reject "ad-hoc password push failed (302 Found): ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conductor.script(ad_hoc_path, c.reply);
    const std::size_t before = conductor.request_count();
    EXPECT_EQ(call(machine(), "device_post_ad_hoc_password", R"({"password":"pw \"1\""})"), c.expected);
    const auto requests = conductor.requests();
    ASSERT_EQ(requests.size(), before + 1) << "one request, nothing followed";
    expect_device_request(requests.back(), ad_hoc_path, R"({"password":"pw \"1\""})");
  }
}

TEST_F(DeviceRequests, HelpRequestReplies) {
  struct Case {
    std::string_view name;
    std::string_view req;
    std::optional<Uuid> deployment;
    ScriptedReply reply;
    std::string sent;
    std::string expected;
  };
  const std::string nulls = R"({"deployment_config_id":null,"message":null})";
  const Case cases[] = {
      {"message null, created", R"({"message":null})", std::nullopt, reply_of(201, "{}"), nulls, "resolve {}"},
      {"message absent, same body", "{}", std::nullopt, reply_of(201, " {} \n"), nulls, "resolve {}"},
      {"deployment and message", R"({"message":"help me","other":1})", Uuid::parse(kDeploymentId),
       reply_of(200, R"({"ticket":"t-1", "n":[1, 2.5, -3], "ok":true})"),
       fmt::format(R"({{"deployment_config_id":"{}","message":"help me"}})", kDeploymentId),
       R"(resolve {"ticket":"t-1","n":[1,2.5,-3],"ok":true})"},
      {"any JSON value", "{}", std::nullopt, reply_of(200, R"("queued")"), nulls, R"(resolve "queued")"},
      {"refused", "{}", std::nullopt, reply_of(404, "unknown device", "text/plain"), nulls,
       R"(reject "support request failed (404 Not Found): unknown device")"},
      {"refused without a body", "{}", std::nullopt, reply_of(502, ""), nulls,
       R"(reject "support request failed (502 Bad Gateway): ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conductor.script(help_path, c.reply);
    EXPECT_EQ(call(machine(c.deployment), "device_request_help", fmt::format(R"({{"req":{}}})", c.req)), c.expected);
    expect_device_request(conductor.requests().back(), help_path, c.sent);
  }

  // A success that holds no JSON value fails with the body's own text.
  for (const std::string_view body : {"", "{} trailing", "{\"a\":"}) {
    SCOPED_TRACE(body);
    conductor.script(help_path, reply_of(body.empty() ? 204 : 200, std::string(body)));
    const std::string a = call(machine(), "device_request_help", R"({"req":{"message":null}})");
    EXPECT_TRUE(a.starts_with(R"(reject "reply body is not JSON: )")) << a;
  }
  const std::string wrong = call(machine(), "device_request_help", R"({"req":"help"})");
  EXPECT_TRUE(wrong.starts_with(R"(reject "invalid args `req` for command `device_request_help`: )")) << wrong;
  EXPECT_NE(wrong.find("struct RequestHelpReq"), std::string::npos) << wrong;
  EXPECT_EQ(call(machine(), "device_request_help", "{}"), R"(reject "command device_request_help missing required key req")");
}

// Without a credential, an organisation or a device id nothing is sent; a credential that
// would break the header, or plain http to another machine, is refused before sending.
TEST_F(DeviceRequests, WhatIsNeverSent) {
  const platform::Environment env{{"GF_CONDUCTOR_URL", conductor.base_url()}};
  std::vector<Persisted> unregistered(3, registered(conductor.base_url()));
  unregistered[0].device_credential.reset();
  unregistered[1].organization_id.reset();
  unregistered[2].device_id.reset();
  for (const auto& record : unregistered) {
    EXPECT_EQ(call(context(record, env), "device_post_ad_hoc_password", R"({"password":"pw"})"),
              R"(reject "device not provisioned")");
    EXPECT_EQ(call(context(record, env), "device_request_help", R"({"req":{}})"), R"(reject "device not provisioned")");
  }

  Persisted broken = registered(conductor.base_url());
  broken.device_credential = "dev-cred\r\nX-Injected: 1";
  EXPECT_EQ(call(context(broken, env), "device_post_ad_hoc_password", R"({"password":"pw"})"),
            R"(reject "builder error: invalid header value for Authorization")");
  EXPECT_EQ(conductor.request_count(), 0u);

  const platform::Environment plain{{"GF_CONDUCTOR_URL", "http://conductor.example:8080"}};
  const std::string refused =
      R"x(reject "refusing to send credentials over plain http to conductor.example (use https, or set InsecureMode to \"1\")")x";
  EXPECT_EQ(call(context(registered(conductor.base_url()), plain), "device_post_ad_hoc_password", R"({"password":"pw"})"),
            refused);
  EXPECT_EQ(call(context(registered(conductor.base_url()), plain), "device_request_help", R"({"req":{}})"), refused);
}

// A conductor that takes the request and never answers: each call ends at its bound with the
// HTTP layer's own time-out text.
TEST_F(DeviceRequests, ASilentConductorEndsAtTheBound) {
  ScriptedReply silent = reply_of(200, "{}");
  silent.delay = std::chrono::minutes(5);
  conductor.script(ad_hoc_path, silent);
  conductor.script(help_path, silent);
  const DeviceRequestSettings bound{std::chrono::milliseconds(200)};
  for (std::string a : {run(device_post_ad_hoc_password(machine(), "pw", bound)),
                        run(device_request_help(machine(), RequestHelpReq{}, bound))}) {
    EXPECT_TRUE(a.starts_with("reject Timeout was reached")) << a;
  }
  EXPECT_EQ(conductor.request_count(), 2u);
}

}  // namespace
}  // namespace brimvale::desk::testing
