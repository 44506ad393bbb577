#pragma once
// The update manifest the conductor publishes for this platform: the newest host version, its
// package's address and digest, and the conditions under which a host may take it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_client.hpp"

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::updater {

inline constexpr std::string_view kManifestLogTarget = "brimvale_updater::manifest";
inline constexpr std::string_view kManifestPath = "/api/v1/updates/host/windows-x64.json";
inline constexpr std::chrono::seconds kManifestTimeout{30};

enum class UpdateChannel { Stable, Beta, Nightly };

struct PreviousVersion {
  std::string version;
  std::string url;
  std::string sha256;
  bool operator==(const PreviousVersion&) const = default;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string latest;
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> min_from_version;
  std::optional<std::uint32_t> min_os_build;
  std::optional<std::string> released_at;
  std::optional<UpdateChannel> channel;
  std::optional<std::uint8_t> rollout_percent;
  std::optional<std::string> notes;
  std::optional<std::string> signature;
  std::vector<PreviousVersion> previous_versions;
  bool operator==(const Manifest&) const = default;
};

// Decodes a manifest body (bytes as received): one UTF-8 byte-order mark is dropped. Throws
// Error "manifest body is not UTF-8 (first 60 bytes: [..])" or "parse manifest JSON (first 200
// chars: ..)" with the reader's account as cause.
Manifest decode_manifest(std::string_view body);

// The manifest URL: a non-blank override as it stands, else the base URL without trailing
// "/" followed by kManifestPath.
std::string manifest_url(std::string_view conductor_base, const std::optional<std::string>& url_override);

// Fetches and decodes the manifest at `url` (30 s in all). nullopt: the server has none to
// offer (204 or 404). Throws Error "GET {url}", "non-2xx from manifest server {url}", "read
// manifest body from {url}" or decode_manifest's errors. Blocks.
std::optional<Manifest> fetch_manifest_blocking(const HttpClient& client, const std::string& url);

// fetch_manifest_blocking on `pool`, which must outlive the call.
boost::asio::awaitable<std::optional<Manifest>> fetch_manifest(runtime::BlockingPool& pool, const HttpClient& client,
                                                               std::string url);

}  // namespace brimvale::updater
