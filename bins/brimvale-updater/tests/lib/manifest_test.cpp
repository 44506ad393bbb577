// The update manifest: its decoding rules, and fetching it from a real HTTP(S) server on
// loopback.

#include <openssl/sha.h>

#include "brimvale/base/error.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "manifest.hpp"
#include "updater_test_support.hpp"

namespace brimvale::updater {
namespace {

using brimvale::testing::FakeConductor;
using brimvale::testing::ScriptedReply;

constexpr std::string_view kMinimal = R"({"schema_version":1,"latest":"1.4.0","url":"https://x/p.msi","sha256":"ab"})";

std::string with(std::string_view extra) {
  std::string text(kMinimal);
  text.insert(text.size() - 1, std::string(",") + std::string(extra));
  return text;
}

std::string decode_failure(std::string_view body) {
  try {
    (void)decode_manifest(body);
  } catch (const Error& e) {
    return e.message();
  }
  return "decoded";
}

TEST(ManifestDecoding, TheMinimalDocumentLeavesEveryOptionalFieldOut) {
  const Manifest m = decode_manifest(std::string(kMinimal) + "\n");
  EXPECT_EQ(m.schema_version, 1u);
  EXPECT_EQ(m.latest, "1.4.0");
  EXPECT_EQ(m.url, "https://x/p.msi");
  EXPECT_EQ(m.sha256, "ab");
  EXPECT_FALSE(m.size_bytes || m.min_from_version || m.min_os_build || m.released_at || m.channel ||
               m.rollout_percent || m.notes || m.signature);
  EXPECT_TRUE(m.previous_versions.empty());
}

TEST(ManifestDecoding, FieldTable) {
  const std::string parse_minimal = "parse manifest JSON (first 200 chars: ";
  struct Case {
    std::string name;
    std::string body;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"one byte-order mark", "\xEF\xBB\xBF" + std::string(kMinimal), true},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kMinimal), false},
      {"rollout null", with(R"("rollout_percent":null)"), true},
      {"rollout 255", with(R"("rollout_percent":255)"), true},
      {"rollout 256", with(R"("rollout_percent":256)"), false},
      {"rollout -1", with(R"("rollout_percent":-1)"), false},
      {"schema 2", R"({"schema_version":2,"latest":"1","url":"u","sha256":"s"})", true},
      {"schema as text", R"({"schema_version":"1","latest":"1","url":"u","sha256":"s"})", false},
      {"schema 1.0", R"({"schema_version":1.0,"latest":"1","url":"u","sha256":"s"})", false},
      {"channel", with(R"("channel":"beta")"), true},
      {"channel capitalised", with(R"("channel":"Stable")"), false},
      {"channel null", with(R"("channel":null)"), true},
      {"previous versions null", with(R"("previous_versions":null)"), false},
      {"previous versions empty", with(R"("previous_versions":[])"), true},
      {"previous version without digest", with(R"("previous_versions":[{"version":"1","url":"u"}])"), false},
      {"nested unknown key", with(R"("extra":{"a":[1,{"b":null}]},"extra":2)"), true},
      {"second latest", with(R"("latest":"2.0.0")"), false},
      {"missing sha256", R"({"schema_version":1,"latest":"1","url":"u"})", false},
      {"trailing character", std::string(kMinimal) + " x", false},
      {"size past 64 bits", with(R"("size_bytes":18446744073709551616)"), false},
      {"boolean for a number", with(R"("min_os_build":true)"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = decode_failure(c.body);
    if (c.decodes) {
      EXPECT_EQ(outcome, "decoded");
    } else {
      EXPECT_EQ(outcome.rfind(parse_minimal, 0), 0u) << outcome;
    }
  }
  const Manifest m = decode_manifest(with(R"("previous_versions":[{"version":"1.3.0","url":"u","sha256":"s"}])"));
  EXPECT_EQ(m.previous_versions, (std::vector<PreviousVersion>{{"1.3.0", "u", "s"}}));
}

TEST(ManifestDecoding, ErrorsShowTheStartOfTheBody) {
  EXPECT_EQ(decode_failure(""), "parse manifest JSON (first 200 chars: )");
  EXPECT_EQ(decode_failure("\xFF\xFE{\x00"), "manifest body is not UTF-8 (first 60 bytes: [255, 254, 123])");
  EXPECT_EQ(decode_failure(std::string(100, '\xFF')),
            "manifest body is not UTF-8 (first 60 bytes: [" + [] {
              std::string s;
              for (int i = 0; i < 60; ++i) s += (i ? ", 255" : "255");
              return s;
            }() + "])");
  // 300 characters of two bytes each: exactly the first 200 characters are shown.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(decode_failure(wide), "parse manifest JSON (first 200 chars: " + wide.substr(0, 400) + ")");
}

TEST(ManifestUrl, OverrideOrBasePlusPath) {
  EXPECT_EQ(manifest_url("https://c.example//", std::nullopt), "https://c.example/api/v1/updates/host/windows-x64.json");
  EXPECT_EQ(manifest_url("https://c.example", std::string("  ")), "https://c.example/api/v1/updates/host/windows-x64.json");
  EXPECT_EQ(manifest_url("https://c.example", std::string("https://o/m.json")), "https://o/m.json");
}

// ---- fetching ----

class ManifestFetch : public ::testing::Test {
 protected:
  HttpClient client_for(const FakeConductor& server) const {
    auto builder = build_http_client();
    if (!server.ca_file().empty()) builder.ca_file(server.ca_file());
    return builder.build();
  }
  static std::string outcome(const HttpClient& client, const std::string& url) {
    try {
      const auto manifest = fetch_manifest_blocking(client, url);
      return manifest ? "manifest " + manifest->latest : "none";
    } catch (const Error& e) {
      return e.message();
    }
  }
};

TEST_F(ManifestFetch, StatusTableOverHttpAndHttps) {
  for (const auto scheme : {FakeConductor::Scheme::Http, FakeConductor::Scheme::Https}) {
    FakeConductor server(scheme);
    const HttpClient client = client_for(server);
    const std::string url = server.base_url() + std::string(kManifestPath);
    const std::vector<std::pair<ScriptedReply, std::string>> cases = {
        {ScriptedReply{200, std::string(kMinimal)}, "manifest 1.4.0"},
        {ScriptedReply{204, ""}, "none"},
        {ScriptedReply{404, "no such"}, "none"},
        {ScriptedReply{403, "no"}, "non-2xx from manifest server " + url},
        {ScriptedReply{410, ""}, "non-2xx from manifest server " + url},
        {ScriptedReply{503, "<html>busy</html>"}, "non-2xx from manifest server " + url},
        {ScriptedReply{200, ""}, "parse manifest JSON (first 200 chars: )"},
    };
    for (const auto& [reply, expected] : cases) {
      SCOPED_TRACE(std::to_string(reply.status) + " " + reply.body);
      server.script(std::string(kManifestPath), reply);
      EXPECT_EQ(outcome(client, url), expected);
    }
    ScriptedReply cut{200, std::string(kMinimal)};
    cut.cut_body_after = 10;
    server.script(std::string(kManifestPath), cut);
    EXPECT_EQ(outcome(client, url), "read manifest body from " + url);

    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().header("User-Agent"), "brimvale-updater/0.7.7");
  }
}

TEST_F(ManifestFetch, UnreachableUntrustedOrPlainRemoteServersFailTheRequest) {
  FakeConductor server(FakeConductor::Scheme::Https);
  server.script(std::string(kManifestPath), ScriptedReply{200, std::string(kMinimal)});
  const std::string url = server.base_url() + std::string(kManifestPath);
  // The system's roots do not know the test CA.
  EXPECT_EQ(outcome(build_http_client().build(), url), "GET " + url);
  EXPECT_EQ(outcome(client_for(server), "http://127.0.0.1:1/m.json"), "GET http://127.0.0.1:1/m.json");
  // Plain http to a host that is not loopback is refused before anything is sent.
  EXPECT_EQ(outcome(client_for(server), "http://192.0.2.1/m.json"), "GET http://192.0.2.1/m.json");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ManifestFetch, RedirectsAreFollowedButNeverFromHttpsToHttp) {
  FakeConductor plain(FakeConductor::Scheme::Http);
  FakeConductor secure(FakeConductor::Scheme::Https);
  plain.script("/m.json", ScriptedReply{200, std::string(kMinimal)});
  secure.script("/m.json", ScriptedReply{200, R"({"schema_version":1,"latest":"2.0.0","url":"u","sha256":"s"})"});
  ScriptedReply to_plain{302, ""};
  to_plain.headers = {{"Location", plain.base_url() + "/m.json"}};
  ScriptedReply to_secure{302, ""};
  to_secure.headers = {{"Location", secure.base_url() + "/m.json"}};
  secure.script("/down", to_plain);
  plain.script("/up", to_secure);
  const HttpClient client = client_for(secure);
  EXPECT_EQ(outcome(client, secure.base_url() + "/down"), "GET " + secure.base_url() + "/down");
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_EQ(outcome(client, plain.base_url() + "/up"), "manifest 2.0.0");
}

TEST_F(ManifestFetch, OnTheBlockingPool) {
  FakeConductor server;
  server.script(std::string(kManifestPath), ScriptedReply{200, std::string(kMinimal)});
  runtime::Runtime rt(2, 2);
  const HttpClient client = client_for(server);
  const auto manifest =
      rt.block_on(fetch_manifest(rt.blocking_pool(), client, server.base_url() + std::string(kManifestPath)));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->sha256, "ab");
}

}  // namespace
}  // namespace brimvale::updater
