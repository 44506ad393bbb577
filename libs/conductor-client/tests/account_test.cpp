// The desk's additions to the conductor client: the client class header, the current user,
// body-less POSTs, the two reply rules and the account records, against a real HTTP server.

#include <fmt/format.h>

#include "brimvale/conductor_client/account_records.hpp"
#include "client_test_support.hpp"

namespace brimvale::conductor_client::testing {
namespace {

constexpr std::string_view kUserId = "7a1e2f3c-0000-4000-8000-00000000000a";
constexpr std::string_view kOrgId = "0b2c3d4e-0000-4000-8000-00000000000b";

std::string user_body(std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","email":"a@b.example","email_verified":true{}}})", kUserId, extra);
}

using AccountCalls = ClientTest;

TEST_F(AccountCalls, OnlyAClientWithAClassSendsTheClassHeader) {
  FakeConductor server;
  server.script("/api/v1/me", reply(200, user_body()));
  ClientOptions with_class;
  with_class.client_class = "host";
  (void)run(client(server.base_url(), with_class).me("tok"));
  (void)run(client(server.base_url()).me("tok"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-GF-Client-Class"), "host");
  EXPECT_EQ(requests[1].header("X-GF-Client-Class"), std::nullopt);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");

  ClientOptions bad;
  bad.client_class = std::string("ho\nst");
  try {
    (void)client(server.base_url(), bad);
    ADD_FAILURE() << "built";
  } catch (const ConductorError& e) {
    EXPECT_STREQ(e.what(), "decode: invalid client class: failed to parse header value");
  }
}

TEST_F(AccountCalls, ReplyRuleTexts) {
  FakeConductor server;
  const ConductorClient c = client(server.base_url() + "///");
  struct Case {
    ScriptedReply reply;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {reply(401, R"({"error":"token expired","code":7})"), "401 Unauthorized: token expired"},
      {reply(500, ""), "500 Internal Server Error: "},
      {reply(502, "<html><body>bad gateway</body></html>"), "502 Bad Gateway: <html><body>bad gateway</body></html>"},
      {reply(599, R"({"error":"odd"})"), "599 <unknown status code>: odd"},
      {reply(400, R"({"error":5})"), R"(400 Bad Request: {"error":5})"},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.shown);
    server.script("/api/v1/me", c2.reply);
    const auto failure = failure_of<UserView>([&] { return c.me("tok"); });
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->what(), c2.shown.c_str());
  }
  EXPECT_EQ(server.requests().back().path, "/api/v1/me");  // one slash between base and path
}

TEST_F(AccountCalls, PostEmptyIsBodilessAndExpectSuccessReadsNothingOn2xx) {
  FakeConductor server;
  server.script("/auth/logout", reply(204, ""));
  server.script("/api/v1/devices/self/stop-sharing", reply(403, R"({"error":"nope"})"));
  const ConductorClient c = client(server.base_url());
  expect_success(run(c.post_empty("/auth/logout", std::string("tok"))));
  try {
    expect_success(run(c.post_empty("/api/v1/devices/self/stop-sharing", std::string("cred"))));
    ADD_FAILURE() << "succeeded";
  } catch (const ConductorError& e) {
    EXPECT_STREQ(e.what(), "403 Forbidden: nope");
  }
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Length"), "0");
    EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    EXPECT_TRUE(request.body.empty());
  }
}

TEST_F(AccountCalls, UserViewReadingAndWriting) {
  const UserView user = json::from_json<UserView>(user_body(fmt::format(R"(,"default_org_id":"{}","x":1)", kOrgId)));
  EXPECT_FALSE(user.is_admin);
  EXPECT_EQ(user.default_org_id->to_string(), kOrgId);
  EXPECT_EQ(json::to_json(json::from_json<UserView>(user_body())),
            fmt::format(R"({{"id":"{}","email":"a@b.example","email_verified":true,"is_admin":false,"default_org_id":null}})",
                        kUserId));
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"email":"a","email_verified":true})", "missing field `id`"},
      {user_body(R"(,"email":"b")"), "duplicate field `email`"},
      {fmt::format(R"({{"id":"zz","email":"a","email_verified":true}})"), "UUID parsing failed"},
      {"[1]", "invalid"},
  };
  for (const auto& [body, expected] : failures) {
    SCOPED_TRACE(body);
    try {
      (void)json::from_json<UserView>(body);
      ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

TEST_F(AccountCalls, DeviceViewMissingAndNullTable) {
  const std::string base = fmt::format(
      R"("id":"{0}","organization_id":"{1}","public_id":"123 456 789","public_id_raw":"123456789",)"
      R"("display_name":"Desk","status":"active","is_online":true,"created_at":"2026-01-02T03:04:05Z")",
      kUserId, kOrgId);
  const auto read = [&](std::string_view extra) { return json::from_json<DeviceView>("{" + base + std::string(extra) + "}"); };
  const DeviceView v = read(R"(,"last_seen_at":null)");
  EXPECT_FALSE(v.policy_sync_pending);
  EXPECT_TRUE(v.group_ids.empty());
  EXPECT_FALSE(v.last_seen_at);
  EXPECT_EQ(read(R"(,"last_seen_at":"2026-01-02T03:04:05+01:00","group_ids":[")" + std::string(kOrgId) + R"("])")
                .group_ids.size(),
            1u);
  for (const std::string& extra : {std::string(), std::string(R"(,"last_seen_at":null,"group_ids":null)"),
                                  std::string(R"(,"last_seen_at":null,"policy_sync_pending":null)")}) {
    SCOPED_TRACE(extra);
    EXPECT_THROW((void)read(extra), std::exception);
  }
  // Written back whole: thirteen keys in order, absent values as null.
  EXPECT_EQ(json::to_json(v), "{" + std::string(R"("id":")") + std::string(kUserId) + R"(","organization_id":")" +
                                  std::string(kOrgId) +
                                  R"(","public_id":"123 456 789","public_id_raw":"123456789","display_name":"Desk",)"
                                  R"("platform":null,"policy_id":null,"policy_sync_pending":false,"status":"active",)"
                                  R"("is_online":true,"group_ids":[],"last_seen_at":null,"created_at":"2026-01-02T03:04:05Z"})");
}

TEST_F(AccountCalls, OrganizationBriefInARegistrationReply) {
  const auto resp = [](std::string_view org) {
    return fmt::format(
        R"({{"device":{{"id":"{0}","organization_id":"{1}","public_id":"p","public_id_raw":"p","display_name":"d",)"
        R"("status":"s","is_online":false,"last_seen_at":null,"created_at":"2026-01-02T03:04:05Z"}},"credential":"c","organization":{2}}})",
        kUserId, kOrgId, org);
  };
  EXPECT_FALSE(json::from_json<RegisterDeviceResp>(resp("null")).organization);
  EXPECT_FALSE(json::from_json<RegisterDeviceResp>(resp(fmt::format(R"({{"id":"{}","name":"Org"}})", kOrgId)))
                   .organization->logo_url);
  for (const auto& [org, expected] : std::vector<std::pair<std::string, std::string>>{
           {R"("text")", "struct OrganizationBrief"}, {fmt::format(R"({{"id":"{}"}})", kOrgId), "missing field `name`"}}) {
    try {
      (void)json::from_json<RegisterDeviceResp>(resp(org));
      ADD_FAILURE() << org;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(json::to_json(RegisterDeviceReq{"f", "n", std::string("windows")}),
            R"({"fingerprint":"f","display_name":"n","platform":"windows"})");
}

TEST_F(AccountCalls, ATokenNeverGoesOverPlainHttpToARemoteHost) {
  const ConductorClient c = client("http://192.0.2.1");
  const auto failure = failure_of<UserView>([&] { return c.me("tok"); });
  ASSERT_TRUE(failure);
  EXPECT_NE(std::string(failure->what()).find("refusing to send credentials over plain http"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::conductor_client::testing
