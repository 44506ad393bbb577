#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "client_test_support.hpp"

namespace brimvale::conductor_client::testing {
namespace {

using Kind = ConductorError::Kind;

TEST(MultipartBody, LayoutOfOnePart) {
  const std::string zip("PK\x03\x04\0z", 6);
  EXPECT_EQ(multipart_body("B", "bundle", "application/zip", std::string("bundle.zip"), zip),
            "--B\r\n"
            "Content-Disposition: form-data; name=\"bundle\"; filename=\"bundle.zip\"\r\n"
            "Content-Type: application/zip\r\n"
            "\r\n" +
                zip + "\r\n--B--\r\n");
  EXPECT_EQ(multipart_body("B", "error", "text/plain; charset=utf-8", std::nullopt, "it broke"),
            "--B\r\n"
            "Content-Disposition: form-data; name=\"error\"\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "it broke"
            "\r\n--B--\r\n");
  const std::regex boundary("----glimmerframe-diag-[0-9a-f]{32}");
  const std::string a = new_multipart_boundary();
  EXPECT_TRUE(std::regex_match(a, boundary)) << a;
  EXPECT_NE(a, new_multipart_boundary());
}

TEST_F(ClientTest, DiagnosticsUploadAndErrorReportArriveAsOnePart) {
  FakeConductor server;
  const std::string path = "/api/v1/devices/self/diagnostics/0b5e6c1c-5b7a-4c39-9d55-3c1f3cbb2b11";
  server.script(path, reply(204, "ignored"));
  auto c = client(server.base_url());
  const std::string zip("PK\x03\x04\0\xff\r\n--", 10);
  run(c.upload_diagnostics_bundle("cred", "0b5e6c1c-5b7a-4c39-9d55-3c1f3cbb2b11", zip));
  run(c.report_diagnostics_error("cred", "0b5e6c1c-5b7a-4c39-9d55-3c1f3cbb2b11", "disk full: état"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::set<std::string> boundaries;
  const std::regex content_type("multipart/form-data; boundary=(----glimmerframe-diag-[0-9a-f]{32})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.header("Authorization"), "Bearer cred");
    std::smatch m;
    const std::string ct = r.header("Content-Type").value_or("");
    ASSERT_TRUE(std::regex_match(ct, m, content_type)) << ct;
    boundaries.insert(m[1]);
    ASSERT_EQ(r.parts.size(), 1u);
  }
  EXPECT_EQ(boundaries.size(), 2u) << "a fresh boundary per request";

  const auto& bundle = requests[0].parts[0];
  EXPECT_EQ(bundle.name, "bundle");
  EXPECT_EQ(bundle.filename, "bundle.zip");
  EXPECT_EQ(bundle.content_type, "application/zip");
  EXPECT_EQ(bundle.content, zip);
  const auto& error = requests[1].parts[0];
  EXPECT_EQ(error.name, "error");
  EXPECT_EQ(error.filename, "");
  EXPECT_EQ(error.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(error.content, "disk full: état");
  // The exact body layout (the server only shows parsed parts): the length tells the rest.
  EXPECT_EQ(requests[1].header("Content-Length"),
            std::to_string(multipart_body(*boundaries.begin(), "error", "text/plain; charset=utf-8", std::nullopt,
                                          "disk full: état")
                               .size()));
}

TEST_F(ClientTest, MultipartRepliesOnlyCountTheirStatus) {
  FakeConductor server;
  const std::string path = "/api/v1/devices/self/diagnostics/r1";
  auto c = client(server.base_url());

  // Success whatever the body, even one that cannot be read.
  auto cut_ok = reply(200, "{\"a\":\"long body\"}");
  cut_ok.cut_body_after = 3;
  for (const auto& r : {reply(204, ""), reply(202, "not json"), cut_ok}) {
    server.script(path, r);
    EXPECT_NO_THROW(run(c.report_diagnostics_error("cred", "r1", "m")));
  }

  struct Case {
    ScriptedReply reply;
    std::string display;
  };
  auto cut_forbidden = reply(403, R"({"error":"nope"})");
  cut_forbidden.cut_body_after = 4;
  const Case cases[] = {
      {reply(404, R"({"error":"unknown request"})"), "404 Not Found: unknown request"},
      {reply(413, "too big"), "413 Content Too Large: too big"},
      {cut_forbidden, "403 Forbidden: "},
  };
  for (const auto& k : cases) {
    server.script(path, k.reply);
    auto e = failure_of<void>([&] { return c.upload_diagnostics_bundle("cred", "r1", "zip"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), Kind::Status);
    EXPECT_EQ(std::string(e->what()), k.display);
  }
}

}  // namespace
}  // namespace brimvale::conductor_client::testing
