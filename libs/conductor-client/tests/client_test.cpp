#include "brimvale/conductor_client/client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "client_test_support.hpp"

namespace brimvale::conductor_client::testing {
namespace {

using Kind = ConductorError::Kind;

TEST_F(ClientTest, BaseUrlIsJoinedWithTheCallPathAsIs) {
  FakeConductor server;
  server.script("/api/v1/devices/self/relay-connect", reply(200, kRelayBody));
  server.script("/base/api/v1/devices/self/relay-connect", reply(200, kRelayBody));
  const std::string root = server.base_url();
  const std::pair<std::string, std::string> cases[] = {
      {root, "/api/v1/devices/self/relay-connect"},
      {root + "/", "/api/v1/devices/self/relay-connect"},
      {root + "//", "/api/v1/devices/self/relay-connect"},
      {root + "/base/", "/base/api/v1/devices/self/relay-connect"},
      {root + "/base", "/base/api/v1/devices/self/relay-connect"},
  };
  for (const auto& [base, path] : cases) {
    const std::size_t before = server.request_count();
    auto c = client(base);
    EXPECT_EQ(c.base_url(), base.substr(0, base.find_last_not_of('/') + 1));
    RelayConnectResp resp = run(c.device_relay_connect("cred", std::nullopt));
    EXPECT_EQ(resp.ticket, "t-1");
    ASSERT_EQ(server.request_count(), before + 1);
    EXPECT_EQ(server.requests().back().path, path) << base;
  }
}

TEST_F(ClientTest, RelayConnectSendsTheExactRequest) {
  FakeConductor server;
  server.script("/api/v1/devices/self/relay-connect", reply(200, kRelayBody));
  auto c = client(server.base_url());
  run(c.device_relay_connect("sekrit-cred", std::nullopt));
  run(c.device_relay_connect("sekrit-cred", std::string("eu-west")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, R"({"region_hint":null})");
  EXPECT_EQ(r.header("Authorization"), "Bearer sekrit-cred");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), "20");
  EXPECT_EQ(r.header("Accept-Encoding"), std::nullopt);  // no compression offered
  EXPECT_EQ(r.header("User-Agent"), std::nullopt);
  EXPECT_EQ(r.header("Expect"), std::nullopt);
  EXPECT_EQ(requests[1].body, R"({"region_hint":"eu-west"})");
}

TEST_F(ClientTest, FailedStatusesGiveTheMessageOrTheWholeBody) {
  struct Case {
    int status;
    std::string body;
    std::string display;
  };
  const Case cases[] = {
      {404, R"({"error":"device not found","code":7})", "404 Not Found: device not found"},
      {401, R"( ["token expired"] )" "\n", "401 Unauthorized: token expired"},
      {409, R"({"error":"a"} {"error":"b"})", R"(409 Conflict: {"error":"a"} {"error":"b"})"},
      {502, "<html>Bad gateway</html>", "502 Bad Gateway: <html>Bad gateway</html>"},
      {500, R"({"error":5})", R"(500 Internal Server Error: {"error":5})"},
      {429, "", "429 Too Many Requests: "},
      {599, "x", "599 <unknown status code>: x"},
      {400, "bad \xff byte", "400 Bad Request: bad \xEF\xBF\xBD byte"},
      {302, "", "302 Found: "},  // redirects are not followed
  };
  FakeConductor server;
  auto c = client(server.base_url());
  for (const auto& k : cases) {
    auto r = reply(k.status, k.body);
    r.headers.emplace_back("Location", server.base_url() + "/elsewhere");
    server.script("/api/v1/devices/self/relay-connect", r);
    const std::size_t before = server.request_count();
    auto e = failure_of<RelayConnectResp>([&] { return c.device_relay_connect("c", std::nullopt); });
    ASSERT_TRUE(e) << k.status;
    EXPECT_EQ(e->kind(), Kind::Status);
    EXPECT_EQ(e->status_code(), k.status);
    EXPECT_STREQ(e->what(), k.display.c_str());
    EXPECT_EQ(server.request_count(), before + 1) << "only the one request, nothing followed";
  }
}

TEST_F(ClientTest, SuccessBodiesThatAreNotTheRecordAreDecodeErrors) {
  struct Case {
    std::string body;
    std::optional<std::string> display;  // nullopt: accepted
  };
  const std::string no_ticket = R"({"relay_addr":"r:1","expires_at":"2026-01-31T08:15:02Z"})";
  const Case cases[] = {
      {no_ticket, "decode: missing field `ticket` at line 1 column 56"},
      {std::string(kRelayBody) + "x", "decode: trailing characters at line 1 column 87"},
      {std::string(kRelayBody) + " \t\r\n", std::nullopt},
      {"", "decode: EOF while parsing a value at line 1 column 0"},
      {"\n\n", "decode: EOF while parsing a value at line 3 column 0"},
  };
  FakeConductor server;
  auto c = client(server.base_url());
  for (const auto& k : cases) {
    server.script("/api/v1/devices/self/relay-connect", reply(200, k.body));
    if (!k.display) {
      EXPECT_EQ(run(c.device_relay_connect("c", std::nullopt)).relay_addr, "relay.example:4433");
      continue;
    }
    auto e = failure_of<RelayConnectResp>([&] { return c.device_relay_connect("c", std::nullopt); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Kind::Decode);
    EXPECT_EQ(std::string(e->what()), *k.display);
  }
}

TEST_F(ClientTest, HeartbeatReadsEmptySuccessAsDefaultsAndCutBodiesAsFailures) {
  FakeConductor server;
  auto c = client(server.base_url());
  const char* path = "/api/v1/devices/self/heartbeat";
  for (const std::string body : {"", "\n\n", " \t", "\xE3\x80\x80"}) {  // U+3000 is white space too
    server.script(path, reply(200, body));
    DeviceHeartbeatResp resp = run(c.device_heartbeat("c", "{}"));
    EXPECT_FALSE(resp.install_pending_update);
    EXPECT_FALSE(resp.current_policy_hash.has_value());
  }
  server.script(path, reply(200, R"({"install_pending_update":true})"));
  EXPECT_TRUE(run(c.device_heartbeat("c", R"({"a":1})")).install_pending_update);
  EXPECT_EQ(server.requests().back().body, R"({"a":1})");

  // A 2xx reply cut short is not an empty success.
  auto cut = reply(200, R"({"install_pending_update":true})");
  cut.cut_body_after = 5;
  server.script(path, cut);
  auto e = failure_of<DeviceHeartbeatResp>([&] { return c.device_heartbeat("c", "{}"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::Transport);

  // A failed status whose body is cut short keeps its status, with an empty message.
  cut.status = 401;
  server.script(path, cut);
  e = failure_of<DeviceHeartbeatResp>([&] { return c.device_heartbeat("c", "{}"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::Status);
  EXPECT_STREQ(e->what(), "401 Unauthorized: ");
}

TEST_F(ClientTest, JsonCallWhoseBodyIsCutIsTransportWhateverTheStatus) {
  FakeConductor server;
  auto c = client(server.base_url());
  for (int status : {200, 404}) {
    auto r = reply(status, kRelayBody);
    r.cut_body_after = 10;
    server.script("/api/v1/devices/self/relay-connect", r);
    auto e = failure_of<RelayConnectResp>([&] { return c.device_relay_connect("c", std::nullopt); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Kind::Transport) << status;
    EXPECT_EQ(std::string(e->what()).rfind("transport: ", 0), 0u);
  }
}

// A JSON reply padded with blanks to exactly `size` bytes.
std::string relay_body_of_size(std::size_t size) {
  std::string body(kRelayBody);
  body.resize(size, ' ');
  return body;
}

TEST_F(ClientTest, ReplyBodiesAreReadUpToTheLimitAndRefusedPastIt) {
  FakeConductor server;
  auto c = client(server.base_url());
  const std::string path = "/api/v1/devices/self/relay-connect";

  server.script(path, reply(200, relay_body_of_size(kConductorReplyMaxBytes)));
  EXPECT_EQ(run(c.device_relay_connect("c", std::nullopt)).ticket, "t-1");

  for (int status : {200, 500}) {
    server.script(path, reply(status, relay_body_of_size(kConductorReplyMaxBytes + 1)));
    auto e = failure_of<RelayConnectResp>([&] { return c.device_relay_connect("c", std::nullopt); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Kind::Transport) << status;
    EXPECT_STREQ(e->what(), "transport: reply body is larger than the limit of 4194304 bytes; transfer stopped");
  }
}

TEST_F(ClientTest, AnEndlessReplyIsCutOffNearTheLimit) {
  FakeConductor server;
  ScriptedReply endless = reply(200, "");
  endless.stream_bytes = std::uint64_t{256} << 20;
  server.script("/api/v1/devices/self/relay-connect", endless);
  auto c = client(server.base_url());
  auto e = failure_of<RelayConnectResp>([&] { return c.device_relay_connect("c", std::nullopt); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::Transport);
  EXPECT_STREQ(e->what(), "transport: reply body is larger than the limit of 4194304 bytes; transfer stopped");
  // What the server got out is the limit plus what the loopback socket buffers hold, far
  // short of the whole stream.
  EXPECT_LT(server.streamed_bytes(), kConductorReplyMaxBytes + (std::uint64_t{32} << 20));
}

TEST_F(ClientTest, UnusableUrlsFailWithTransportAndSendNothing) {
  FakeConductor server;
  const std::string cases[] = {"", "   ", "relative/path", "ftp://127.0.0.1:1", "http://[::1"};
  for (const auto& base : cases) {
    auto c = client(base);
    auto e = failure_of<RelayConnectResp>([&] { return c.device_relay_connect("c", std::nullopt); });
    ASSERT_TRUE(e) << base;
    EXPECT_EQ(e->kind(), Kind::Transport) << base;
  }
  EXPECT_EQ(server.request_count(), 0u);

  // A closed port.
  auto c = client("http://127.0.0.1:1");
  auto e = failure_of<RelayConnectResp>([&] { return c.device_relay_connect("c", std::nullopt); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::Transport);
}

TEST_F(ClientTest, TheTotalTimeOutEndsASlowReply) {
  FakeConductor server;
  auto slow = reply(200, kRelayBody);
  slow.delay = std::chrono::seconds(10);
  server.script("/api/v1/devices/self/relay-connect", slow);
  ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(300);
  auto c = client(server.base_url(), options);
  const auto start = std::chrono::steady_clock::now();
  auto e = failure_of<RelayConnectResp>([&] { return c.device_relay_connect("c", std::nullopt); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::Transport);
  EXPECT_NE(std::string(e->what()).find("Timeout"), std::string::npos) << e->what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ClientTest, HttpsIsVerifiedAgainstTheTrustedCas) {
  FakeConductor server(FakeConductor::Scheme::Https);
  server.script("/api/v1/devices/self/relay-connect", reply(200, kRelayBody));
  ClientOptions trusted;
  trusted.ca_file = server.ca_file();
  for (const auto& base : {server.base_url(), server.base_url_by_name()}) {
    EXPECT_EQ(run(client(base, trusted).device_relay_connect("c", std::nullopt)).ticket, "t-1") << base;
  }
  EXPECT_EQ(server.request_count(), 2u);
  // The system trust store does not know the test CA: the connection is refused.
  auto e = failure_of<RelayConnectResp>(
      [&] { return client(server.base_url()).device_relay_connect("c", std::nullopt); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::Transport);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(ClientTest, CredentialsTravelOverPlainHttpOnlyToLoopbackOrInInsecureMode) {
  ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(200);
  auto strict = client("http://192.0.2.1:9", options);
  auto e = failure_of<RelayConnectResp>([&] { return strict.device_relay_connect("c", std::nullopt); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::Transport);
  EXPECT_NE(std::string(e->what()).find("refusing to send credentials over plain http"), std::string::npos)
      << e->what();

  options.insecure_mode = true;
  auto insecure = client("http://192.0.2.1:9", options);
  e = failure_of<RelayConnectResp>([&] { return insecure.device_relay_connect("c", std::nullopt); });
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e->what()).find("refusing"), std::string::npos) << e->what();

  const std::pair<const char*, bool> hosts[] = {
      {"localhost", true}, {"LocalHost", true}, {"127.0.0.1", true}, {"127.8.9.10", true}, {"[::1]", true},
      {"::1", true},       {"10.0.0.1", false}, {"example.com", false}, {"localhost.example.com", false},
      {"[::2]", false},    {"128.0.0.1", false},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST_F(ClientTest, ACredentialThatWouldBreakTheHeaderIsRefused) {
  FakeConductor server;
  auto c = client(server.base_url());
  auto e = failure_of<RelayConnectResp>(
      [&] { return c.device_relay_connect("abc\r\nX-Injected: 1", std::nullopt); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::Transport);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ClientTest, PublicRelayPickIsAGetWithoutCredentialReadIntoTheRecord) {
  FakeConductor server;
  server.script("/api/v1/relays/pick",
                reply(200, " \n{\"relay_addr\":\"r1.example:4433\",\"relay\":{\"display_name\":\"R1\","
                           "\"region\":\"eu\",\"tls_fingerprint\":\"ab12\"}}\n "));
  auto c = client(server.base_url() + "/");
  const RelayPickResp resp = run(c.pick_public_relay());
  EXPECT_EQ(resp, (RelayPickResp{"r1.example:4433", RelayBriefInfo{"R1", "eu", std::string("ab12")}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v1/relays/pick");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("Content-Length").value_or("0"), "0");
}

TEST_F(ClientTest, PublicRelayPickFailuresAreConductorErrors) {
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {503, R"({"error":"no relays"})", Kind::Status, "503 Service Unavailable: no relays"},
      {200, R"({"relay_addr":"r:1","relay":null})", Kind::Decode, ""},
      {200, R"({"relay_addr":"r:1"})", Kind::Decode, ""},
      {200, "", Kind::Decode, ""},
  };
  FakeConductor server;
  auto c = client(server.base_url());
  for (const auto& k : cases) {
    server.script("/api/v1/relays/pick", reply(k.status, k.body));
    auto e = failure_of<RelayPickResp>([&] { return c.pick_public_relay(); });
    ASSERT_TRUE(e) << k.body;
    EXPECT_EQ(e->kind(), k.kind) << k.body;
    if (!k.display.empty()) EXPECT_EQ(std::string(e->what()), k.display);
  }
}

}  // namespace
}  // namespace brimvale::conductor_client::testing
