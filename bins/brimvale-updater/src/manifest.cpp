#include "manifest.hpp"

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/conductor_client/conductor_error.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/blocking_pool.hpp"

namespace brimvale::json {
template <>
struct StringEnum<updater::UpdateChannel> {
  static constexpr std::array<std::string_view, 3> names{"stable", "beta", "nightly"};
  static constexpr int catch_all = -1;
};
template <>
struct Record<updater::PreviousVersion> {
  using P = updater::PreviousVersion;
  static constexpr std::string_view name = "PreviousVersion";
  static constexpr auto fields =
      std::tuple{field("version", &P::version), field("url", &P::url), field("sha256", &P::sha256)};
};
template <>
struct Record<updater::Manifest> {
  using M = updater::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("schema_version", &M::schema_version),
      field("latest", &M::latest),
      field("url", &M::url),
      field("sha256", &M::sha256),
      field("size_bytes", &M::size_bytes).defaulted(),
      field("min_from_version", &M::min_from_version).defaulted(),
      field("min_os_build", &M::min_os_build).defaulted(),
      field("released_at", &M::released_at).defaulted(),
      field("channel", &M::channel).defaulted(),
      field("rollout_percent", &M::rollout_percent).defaulted(),
      field("notes", &M::notes).defaulted(),
      field("signature", &M::signature).defaulted(),
      field("previous_versions", &M::previous_versions).defaulted(),
  };
};
}  // namespace brimvale::json

namespace brimvale::updater {
namespace {

constexpr std::string_view kManifestBom = "\xEF\xBB\xBF";
constexpr std::size_t kShownBytes = 60;
constexpr std::size_t kShownChars = 200;

// The first bytes as "[255, 254, 123]".
std::string byte_list(std::string_view body) {
  std::string out = "[";
  const std::size_t n = std::min(body.size(), kShownBytes);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(body[i]));
  }
  return out + "]";
}

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) (void)next_code_point(text, pos);
  return text.substr(0, pos);
}

// Collects a streamed body in memory; statuses without a wanted body are declined.
struct ManifestBody final : conductor_client::HttpBodySink {
  std::string bytes;
  bool on_status(std::uint16_t status) override { return status != 204 && !(status >= 400 && status <= 599); }
  void on_chunk(std::string_view chunk) override { bytes.append(chunk); }
};

Error status_error(std::uint16_t status) {
  const std::string_view kind = status < 500 ? "client" : "server";
  return Error(fmt::format("HTTP status {} error ({})", kind, conductor_client::status_text(status)));
}

}  // namespace

Manifest decode_manifest(std::string_view body) {
  if (!is_valid_utf8(body)) {
    throw Error(fmt::format("manifest body is not UTF-8 (first 60 bytes: {})", byte_list(body)),
                std::make_exception_ptr(Error("invalid UTF-8 sequence")));
  }
  if (body.starts_with(kManifestBom)) body.remove_prefix(kManifestBom.size());
  try {
    return json::from_json<Manifest>(body);
  } catch (...) {
    rethrow_with_context(fmt::format("parse manifest JSON (first 200 chars: {})", first_chars(body, kShownChars)));
  }
}

std::string manifest_url(std::string_view conductor_base, const std::optional<std::string>& url_override) {
  if (url_override && !conductor_client::is_blank(*url_override)) return *url_override;
  while (conductor_base.ends_with('/')) conductor_base.remove_suffix(1);
  return std::string(conductor_base) + std::string(kManifestPath);
}

std::optional<Manifest> fetch_manifest_blocking(const HttpClient& client, const std::string& url) {
  BV_LOG_DEBUG(kManifestLogTarget, "fetching manifest", log::field("url", url));
  ManifestBody body;
  const conductor_client::HttpReply reply = client.get_streamed(url, kManifestTimeout, body);
  if (reply.status == 0) {
    throw Error(fmt::format("GET {}", url),
                std::make_exception_ptr(Error(reply.failure.value_or("no response"))));
  }
  if (reply.status == 204 || reply.status == 404) return std::nullopt;
  if (reply.status >= 400 && reply.status <= 599) {
    throw Error(fmt::format("non-2xx from manifest server {}", url), std::make_exception_ptr(status_error(reply.status)));
  }
  if (reply.failure) {
    throw Error(fmt::format("read manifest body from {}", url), std::make_exception_ptr(Error(*reply.failure)));
  }
  return decode_manifest(body.bytes);
}

boost::asio::awaitable<std::optional<Manifest>> fetch_manifest(runtime::BlockingPool& pool, const HttpClient& client,
                                                               std::string url) {
  auto job = [&client, url = std::move(url)] { return fetch_manifest_blocking(client, url); };
  std::optional<Manifest> manifest = co_await pool.run(std::move(job));
  co_return manifest;
}

}  // namespace brimvale::updater
