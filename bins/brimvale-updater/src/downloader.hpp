#pragma once
// Fetching the installer package a manifest names into the updater's cache, proving its
// SHA-256 digest, and reusing a cached package whose digest already matches.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/platform/folders.hpp"
#include "http_client.hpp"

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::updater {

inline constexpr std::string_view kDownloaderLogTarget = "brimvale_updater::downloader";
inline constexpr std::chrono::seconds kPackageTimeout{1800};

// "brimvale-host-<version>.msi" in the cache folder, and the same with ".partial".
std::filesystem::path package_path(const std::filesystem::path& cache_dir, std::string_view version);
std::filesystem::path partial_path(const std::filesystem::path& package);

// Whether two digest texts are equal: same length, ASCII case ignored.
bool digest_matches(std::string_view computed, std::string_view expected);

// Whether the file's SHA-256 matches `expected`. Throws Error "read {path}" when the file
// cannot be read.
bool file_sha256_matches(const std::filesystem::path& path, std::string_view expected);

// The verified package file of `version` in the cache: the cached one when its digest
// matches, else downloaded to the partial file (hashed while it is written) and renamed into
// place once its digest matches. Throws Error "create cache dir", "GET {url}", "non-2xx from
// MSI server {url}", "create {partial}", "read chunk", "write chunk", "flush", "sha256
// mismatch on downloaded MSI: expected {}, got {}" or "rename {partial} → {package}"; the
// updater folder's own error unchanged. Blocks.
std::filesystem::path download_package_blocking(const platform::Folders& folders, const HttpClient& client,
                                                const std::string& url, std::string_view expected_sha256,
                                                std::string_view version);

// download_package_blocking on `pool`, which must outlive the call.
boost::asio::awaitable<std::filesystem::path> download_package(runtime::BlockingPool& pool,
                                                               const platform::Folders& folders,
                                                               const HttpClient& client, std::string url,
                                                               std::string expected_sha256, std::string version);

}  // namespace brimvale::updater
