// Downloading the package into the cache: digest checks, cache reuse, what stays on disk after
// each failure. Against a real HTTP server on loopback.

#include <openssl/sha.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/hex.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "downloader.hpp"
#include "updater_test_support.hpp"

namespace brimvale::updater {
namespace {

using brimvale::testing::FakeConductor;
using brimvale::testing::ScriptedReply;

std::string sha256_hex(std::string_view data) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class PackageDownload : public testing::UpdaterTest {
 protected:
  FakeConductor server_;
  HttpClient client_ = build_http_client().build();
  const std::string body_ = "MSI package bytes \x01\x02\x03";
  std::string url_ = server_.base_url() + "/pkg/brimvale-host-1.4.0.msi";

  std::filesystem::path package() const { return dir() / "cache" / "brimvale-host-1.4.0.msi"; }
  std::filesystem::path partial() const { return dir() / "cache" / "brimvale-host-1.4.0.msi.partial"; }

  std::string failure(std::string_view digest, std::string_view version = "1.4.0") {
    try {
      (void)download_package_blocking(folders_, client_, url_, digest, version);
    } catch (const Error& e) {
      return e.message();
    }
    return "downloaded";
  }
};

TEST_F(PackageDownload, AMatchingPackageIsMovedIntoPlaceAndThenServedFromTheCache) {
  server_.script("/pkg/brimvale-host-1.4.0.msi", ScriptedReply{200, body_, "application/octet-stream"});
  // Upper-case digest text matches too.
  EXPECT_EQ(download_package_blocking(folders_, client_, url_, upper(sha256_hex(body_)), "1.4.0"), package());
  EXPECT_EQ(slurp(package()), body_);
  EXPECT_FALSE(std::filesystem::exists(partial()));
  EXPECT_EQ(server_.requests().back().header("User-Agent"), "brimvale-updater/0.7.7");
  EXPECT_EQ(server_.request_count(), 1u);

  EXPECT_EQ(download_package_blocking(folders_, client_, url_, sha256_hex(body_), "1.4.0"), package());
  EXPECT_EQ(server_.request_count(), 1u);  // a cache hit sends nothing

  // A cached package that no longer matches is fetched again.
  put(package(), "stale");
  EXPECT_EQ(download_package_blocking(folders_, client_, url_, sha256_hex(body_), "1.4.0"), package());
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(slurp(package()), body_);
}

TEST_F(PackageDownload, FailuresLeaveTheCacheAsTheyFoundIt) {
  // A digest text of the wrong length never matches; the partial file is deleted.
  server_.script("/pkg/brimvale-host-1.4.0.msi", ScriptedReply{200, body_, "application/octet-stream"});
  EXPECT_EQ(failure(sha256_hex(body_) + "0"),
            "sha256 mismatch on downloaded MSI: expected " + sha256_hex(body_) + "0, got " + sha256_hex(body_));
  EXPECT_FALSE(std::filesystem::exists(partial()));
  EXPECT_FALSE(std::filesystem::exists(package()));

  // Not found: no partial file is made.
  server_.script("/pkg/brimvale-host-1.4.0.msi", ScriptedReply{404, "missing"});
  EXPECT_EQ(failure(sha256_hex(body_)), "non-2xx from MSI server " + url_);
  EXPECT_FALSE(std::filesystem::exists(partial()));

  // A body cut short keeps what arrived, for nothing but the next attempt to truncate.
  ScriptedReply cut{200, body_, "application/octet-stream"};
  cut.cut_body_after = 5;
  server_.script("/pkg/brimvale-host-1.4.0.msi", cut);
  EXPECT_EQ(failure(sha256_hex(body_)), "read chunk");
  EXPECT_EQ(slurp(partial()), body_.substr(0, 5));
  EXPECT_FALSE(std::filesystem::exists(package()));

  // Nobody listening.
  url_ = "http://127.0.0.1:1/p.msi";
  EXPECT_EQ(failure(sha256_hex(body_)), "GET http://127.0.0.1:1/p.msi");
}

TEST_F(PackageDownload, AnEmptyBodyWithTheDigestOfNothingIsAPackage) {
  server_.script("/pkg/brimvale-host-1.4.0.msi", ScriptedReply{200, "", "application/octet-stream"});
  EXPECT_EQ(failure("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"), "downloaded");
  EXPECT_EQ(std::filesystem::file_size(package()), 0u);
}

TEST_F(PackageDownload, ABodyPastTheConductorReplyLimitStreamsToDisk) {
  ScriptedReply big;
  big.stream_bytes = std::uint64_t{9} << 20;
  server_.script("/pkg/brimvale-host-1.4.0.msi", big);
  EXPECT_EQ(failure(sha256_hex(std::string(std::size_t{9} << 20, 'x'))), "downloaded");
  EXPECT_EQ(std::filesystem::file_size(package()), std::uintmax_t{9} << 20);
}

TEST_F(PackageDownload, APackagePathHeldByAFolderFailsAtTheRename) {
  server_.script("/pkg/brimvale-host-1.4.0.msi", ScriptedReply{200, body_, "application/octet-stream"});
  std::filesystem::create_directories(package() / "inside");
  EXPECT_EQ(failure(sha256_hex(body_)), "rename " + partial().string() + " \u2192 " + package().string());
  EXPECT_THROW((void)file_sha256_matches(package(), sha256_hex(body_)), Error);
}

TEST_F(PackageDownload, AVersionThatIsNoVersionNamesNoFile) {
  EXPECT_EQ(failure(sha256_hex(body_), "../../escape"), "invalid package version ../../escape");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(PackageDownload, OnTheBlockingPool) {
  server_.script("/pkg/brimvale-host-1.4.0.msi", ScriptedReply{200, body_, "application/octet-stream"});
  runtime::Runtime rt(2, 2);
  EXPECT_EQ(rt.block_on(download_package(rt.blocking_pool(), folders_, client_, url_, sha256_hex(body_), "1.4.0")),
            package());
}

}  // namespace
}  // namespace brimvale::updater
