// Packing a folder of web assets and answering the web view's requests from the table.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "asset_pack.hpp"
#include "brimvale/base/error.hpp"
#include "shell/asset_server.hpp"
#include "shell/desk_app_shell.hpp"

namespace brimvale::desk {
namespace {

const std::filesystem::path kFixture = BRIMVALE_DESK_FIXTURE_ASSETS;

std::string fixture_bytes(const std::string& relative) {
  std::ifstream in(kFixture / relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AssetServing, AnswersTheExactPathThenHtmlThenIndexThenTheEntryPage) {
  const auto packed = PackedAssets::from_folder(kFixture);
  struct Case {
    const char* request;
    const char* answered_by;
    const char* content_type;
  };
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/other.html", "/other.html", "text/html"},
      {"/other", "/other.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/index.html", "text/html"},  // "/docs//index.html" is no asset
      {"/", "/index.html", "text/html"},
      {"/v2/indicator", "/index.html", "text/html"},
      {"/app/main.js", "/app/main.js", "text/javascript"},
      {"/APP/MAIN.JS", "/index.html", "text/html"},  // lookup is exact
      {"/style.css", "/style.css", "text/css"},
      {"/favicon.png", "/favicon.png", "image/png"},
  };
  for (const auto& c : cases) {
    const auto served = serve_asset(packed.table(), c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->path, c.answered_by) << c.request;
    EXPECT_EQ(served->content_type, c.content_type) << c.request;
    EXPECT_EQ(served->bytes, fixture_bytes(std::string(c.answered_by).substr(1))) << c.request;
  }
}

TEST(AssetServing, ATableWithoutAnEntryPageAnswersNothingForAnUnknownPath) {
  const AssetEntry only[] = {{"/a.js", "text/javascript", {}}};
  const AssetTable table{only, {}, {}};
  EXPECT_EQ(resolve_asset(table, "/b"), nullptr);
  EXPECT_EQ(resolve_asset(table, "/a.js"), &only[0]);
}

TEST(AssetServing, StoredBytesAreBrotliAndBrokenOnesFailNamingTheAsset) {
  const std::string text(10000, 'x');
  const auto compressed = brotli_compress(text);
  EXPECT_LT(compressed.size(), text.size() / 10);
  EXPECT_EQ(brotli_decompress(compressed), text);

  auto broken = compressed;
  broken.resize(broken.size() / 2);
  const AssetEntry entries[] = {{"/index.html", "text/html", broken}};
  try {
    serve_asset(AssetTable{entries, {}, {}}, "/anything");
    FAIL() << "served broken bytes";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "decompress /index.html: brotli decode: truncated");
  }
}

TEST(AssetHashes, EveryScriptByItsPathIgnoringCaseAndTheEntryPagesInlineScripts) {
  const auto packed = PackedAssets::from_folder(kFixture);
  const std::vector<std::string_view> scripts(packed.table().script_hashes.begin(), packed.table().script_hashes.end());
  // alpha < main < Zed without regard to case (byte order would put Zed first).
  const std::vector<std::string> expected{csp_sha256_source(fixture_bytes("app/alpha.js")),
                                          csp_sha256_source(fixture_bytes("app/main.js")),
                                          csp_sha256_source(fixture_bytes("app/Zed.js"))};
  ASSERT_EQ(scripts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(scripts[i], expected[i]) << i;

  ASSERT_EQ(packed.table().entry_inline_script_hashes.size(), 1u);
  EXPECT_EQ(packed.table().entry_inline_script_hashes[0], csp_sha256_source("window.fixtureInline = 'ran';"));
  // The known answer of the form: SHA-256 of "abc".
  EXPECT_EQ(csp_sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");

  const auto csp = content_security_policy(packed.table());
  EXPECT_NE(csp.find("script-src 'self' " + std::string(packed.table().entry_inline_script_hashes[0])), std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' data: https:"), std::string::npos);
}

TEST(AssetHashes, InlineScriptsAreThoseWithoutASource) {
  const auto bodies = inline_script_bodies(
      "<script>one</script><SCRIPT type=module src=\"/x.js\"></SCRIPT><script data-src=\"y\">two</script>"
      "<script\tsrc = '/z.js'></script><script type=\"module\">\n three\n</script>");
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "\n three\n"}));
}

TEST(EmbeddedAssets, CarryTheEntryPageAndA256PixelIcon) {
  const AssetTable& table = embedded_asset_table();
  ASSERT_NE(find_asset(table, "/index.html"), nullptr);
  EXPECT_TRUE(std::is_sorted(table.entries.begin(), table.entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
  const auto scripts = std::count_if(table.entries.begin(), table.entries.end(),
                                     [](const AssetEntry& e) { return e.content_type == "text/javascript"; });
  EXPECT_EQ(static_cast<std::size_t>(scripts), table.script_hashes.size());
  EXPECT_FALSE(table.entry_inline_script_hashes.empty());
  const auto icon = default_icon_of(table);
  EXPECT_EQ(icon.width, 256);
  EXPECT_EQ(icon.height, 256);
  EXPECT_EQ(icon.pixels.size(), 256u * 256u * 4u);
}

TEST(Opener, TakesOnlyWebMailAndPhoneLinks) {
  struct Case {
    const char* url;
    bool openable;
  };
  const Case cases[] = {
      {"https://brimvale.example/legal/terms", true}, {"HTTP://brimvale.example/", true},
      {"mailto:help@brimvale.example", true},        {"tel:+420123456789", true},
      {"file:///etc/passwd", false},                 {"javascript:alert(1)", false},
      {"brimvale://localhost/v2", false},            {"https:///nohost", false},
      {"smb://server/share", false},                 {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(openable_url(c.url), c.openable) << c.url;
}

TEST(AppOrigin, IsTheAppSchemeOnLocalhostAlone) {
  EXPECT_TRUE(is_app_uri("brimvale://localhost/"));
  EXPECT_TRUE(is_app_uri("brimvale://LOCALHOST/v2/indicator?code=1"));
  EXPECT_FALSE(is_app_uri("brimvale://localhost:8080/"));
  EXPECT_FALSE(is_app_uri("brimvale://evil.example/"));
  EXPECT_FALSE(is_app_uri("brimvale://user@localhost/"));
  EXPECT_FALSE(is_app_uri("https://localhost/"));
  EXPECT_FALSE(is_app_uri("about:blank"));
}

}  // namespace
}  // namespace brimvale::desk
