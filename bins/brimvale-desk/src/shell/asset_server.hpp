#pragma once
// Answers the web view's requests for the app origin from an asset table: the exact path,
// else the path + ".html", the path + "/index.html", and finally "/index.html", so every
// route is answered with the entry page. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "asset_table.hpp"

namespace brimvale::desk {

inline constexpr std::string_view kAppScheme = "brimvale";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "brimvale://localhost";

struct ServedAsset {
  std::string path;          // the table entry that answered
  std::string content_type;
  std::string bytes;         // decompressed
};

// The entry for exactly `path`, or nullptr.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path);

// The entry that answers a request for `path` under the fallback order; nullptr only when the
// table has no "/index.html" either.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view path);

// resolve_asset and its bytes decompressed. nullopt when nothing answers; throws Error
// "decompress {path}" when the stored bytes are not valid Brotli.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

// Decompresses Brotli (RFC 7932) bytes; throws Error "brotli decode" when they are not valid.
std::string brotli_decompress(std::span<const std::uint8_t> compressed);

// The Content-Security-Policy of every page: scripts from the app origin and the entry page's
// inline scripts by hash (with the script assets' hashes), images from the app, data: and
// https:, no plug-ins, nothing framing the pages.
std::string content_security_policy(const AssetTable& table);

// Whether `uri` is on the app origin (scheme and host compared without letter case, no port,
// no user info).
bool is_app_uri(std::string_view uri);

}  // namespace brimvale::desk
