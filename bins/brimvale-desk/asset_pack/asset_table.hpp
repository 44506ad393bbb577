#pragma once
// The desk's web frontend as the program carries it: a read-only table from asset path to its
// Brotli-compressed bytes and content type, sorted by path, and the CSP hash sources of its
// scripts. The program's table is generated at build time (embedded_asset_table); tests build
// one from a folder (asset_pack.hpp). Views only: whoever made the table owns the bytes.

#include <cstdint>
#include <span>
#include <string_view>

namespace brimvale::desk {

struct AssetEntry {
  std::string_view path;          // "/index.html": a leading slash, '/' between folders
  std::string_view content_type;  // from the file's extension
  std::span<const std::uint8_t> brotli;  // the file's bytes, Brotli-compressed (RFC 7932)
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by path, byte by byte; paths unique
  // "'sha256-<base64>'" of every script asset, in the order of their paths compared without
  // regard to letter case.
  std::span<const std::string_view> script_hashes;
  // The same form for each inline <script> of /index.html, in document order.
  std::span<const std::string_view> entry_inline_script_hashes;
};

// The frontend built with this program; lives for the whole process.
const AssetTable& embedded_asset_table();

}  // namespace brimvale::desk
