#include "downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/hex.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "rollout.hpp"
#include "state.hpp"

namespace brimvale::updater {
namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 in one pass over pieces as they come.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("sha256: cannot start a digest");
  }
  void update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) throw Error("sha256: digest update failed");
  }
  // Lower-case hexadecimal.
  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) throw Error("sha256: digest final failed");
    return hex_encode(std::span<const std::uint8_t>(out, n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
};

Error errno_error(int err) { return Error(std::strerror(err)); }

// Streams the body into the partial file and the digest. The file is created only once the
// status says a body is wanted.
struct PackageSink final : conductor_client::HttpBodySink {
  const std::filesystem::path& partial;
  Sha256 digest;
  UniqueFd file;
  std::uint16_t status = 0;

  explicit PackageSink(const std::filesystem::path& p) : partial(p) {}

  bool on_status(std::uint16_t s) override {
    status = s;
    if (s < 200 || s > 299) return false;
    file = UniqueFd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file) {
      throw Error(fmt::format("create {}", partial.string()), std::make_exception_ptr(errno_error(errno)));
    }
    return true;
  }

  void on_chunk(std::string_view chunk) override {
    digest.update(chunk);
    while (!chunk.empty()) {
      const ssize_t n = ::write(file.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw Error("write chunk", std::make_exception_ptr(n == 0 ? Error("write accepted no bytes") : errno_error(errno)));
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::filesystem::path package_path(const std::filesystem::path& cache_dir, std::string_view version) {
  return cache_dir / fmt::format("brimvale-host-{}.{}", version, "msi");
}

std::filesystem::path partial_path(const std::filesystem::path& package) {
  return package.parent_path() / fmt::format("{}.partial", package.filename().string());
}

bool digest_matches(std::string_view computed, std::string_view expected) {
  return computed.size() == expected.size() &&
         std::equal(computed.begin(), computed.end(), expected.begin(), [](char a, char b) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

bool file_sha256_matches(const std::filesystem::path& path, std::string_view expected) {
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (...) {
    rethrow_with_context(fmt::format("read {}", path.string()));
  }
  Sha256 digest;
  digest.update(bytes);
  return digest_matches(digest.finish(), expected);
}

std::filesystem::path download_package_blocking(const platform::Folders& folders, const HttpClient& client,
                                                const std::string& url, std::string_view expected_sha256,
                                                std::string_view version) {
  // The version names a file: only a version that parses (letters, digits, '-', '.', '+')
  // may, so no text from the manifest can point the file elsewhere.
  try {
    (void)Version::parse(version);
  } catch (...) {
    rethrow_with_context(fmt::format("invalid package version {}", version));
  }
  const std::filesystem::path cache = updater_dir(folders) / "cache";
  {
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    if (ec) throw Error("create cache dir", std::make_exception_ptr(Error(ec.message())));
  }
  const std::filesystem::path package = package_path(cache, version);
  const std::filesystem::path partial = partial_path(package);

  std::error_code exists_ec;
  (void)std::filesystem::symlink_status(package, exists_ec);
  if (!exists_ec) {
    try {
      if (file_sha256_matches(package, expected_sha256)) {
        BV_LOG_DEBUG(kDownloaderLogTarget, "cached MSI already matches expected hash; skipping fetch",
                     log::display("path", package.string()));
        return package;
      }
      BV_LOG_INFO(kDownloaderLogTarget, "cached MSI hash mismatch; re-fetching", log::display("path", package.string()));
    } catch (const std::exception& e) {
      BV_LOG_WARN(kDownloaderLogTarget, "couldn't verify cached MSI; re-fetching", log::error_field("error", e));
    }
    remove_quietly(package);
  }

  BV_LOG_DEBUG(kDownloaderLogTarget, "starting download", log::field("url", url),
               log::display("dest", partial.string()));
  PackageSink sink(partial);
  const conductor_client::HttpReply reply = client.get_streamed(url, kPackageTimeout, sink);
  if (reply.status == 0) {
    throw Error(fmt::format("GET {}", url), std::make_exception_ptr(Error(reply.failure.value_or("no response"))));
  }
  if (reply.status < 200 || reply.status > 299) {
    throw Error(fmt::format("non-2xx from MSI server {}", url),
                std::make_exception_ptr(Error(fmt::format("HTTP status {}", reply.status))));
  }
  if (reply.failure) throw Error("read chunk", std::make_exception_ptr(Error(*reply.failure)));
  if (!sink.file) sink.on_status(reply.status);  // a 2xx whose end came before any byte
  if (::fsync(sink.file.get()) != 0) throw Error("flush", std::make_exception_ptr(errno_error(errno)));
  if (const int err = sink.file.close(); err != 0) throw Error("flush", std::make_exception_ptr(errno_error(err)));

  const std::string computed = sink.digest.finish();
  if (!digest_matches(computed, expected_sha256)) {
    remove_quietly(partial);
    throw Error(fmt::format("sha256 mismatch on downloaded MSI: expected {}, got {}", expected_sha256, computed));
  }
  std::error_code rename_ec;
  std::filesystem::rename(partial, package, rename_ec);
  if (rename_ec) {
    throw Error(fmt::format("rename {} \u2192 {}", partial.string(), package.string()),
                std::make_exception_ptr(Error(rename_ec.message())));
  }
  BV_LOG_INFO(kDownloaderLogTarget, "MSI downloaded + hash-verified", log::display("path", package.string()));
  return package;
}

boost::asio::awaitable<std::filesystem::path> download_package(runtime::BlockingPool& pool,
                                                               const platform::Folders& folders,
                                                               const HttpClient& client, std::string url,
                                                               std::string expected_sha256, std::string version) {
  auto job = [&folders, &client, url = std::move(url), expected_sha256 = std::move(expected_sha256),
              version = std::move(version)] {
    return download_package_blocking(folders, client, url, expected_sha256, version);
  };
  std::filesystem::path path = co_await pool.run(std::move(job));
  co_return path;
}

}  // namespace brimvale::updater
