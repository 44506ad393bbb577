#pragma once
// Packing a folder of built web assets into an AssetTable: used by the build step that
// generates the program's table, and by tests that serve a fixture folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "asset_table.hpp"

namespace brimvale::desk {

// The content type served for `path`, by its extension (letter case ignored);
// "application/octet-stream" for an unknown one.
std::string_view asset_content_type(std::string_view path);

// "'sha256-" + Base64 (standard, padded) of SHA-256(bytes) + "'".
std::string csp_sha256_source(std::string_view bytes);

// The bodies of the inline scripts (a <script> element without a src attribute) of an HTML
// text, in document order.
std::vector<std::string> inline_script_bodies(std::string_view html);

// Brotli at the highest quality. Throws Error when the encoder fails.
std::vector<std::uint8_t> brotli_compress(std::string_view bytes);

// Every regular file below a folder, owned, with the table that views it.
class PackedAssets {
 public:
  // Reads every regular file below `folder` (symbolic links are not followed). Throws Error
  // naming the folder or file when one cannot be read, or when the folder holds no files.
  static PackedAssets from_folder(const std::filesystem::path& folder);

  PackedAssets(const PackedAssets&) = delete;
  PackedAssets& operator=(const PackedAssets&) = delete;
  PackedAssets(PackedAssets&&) = default;
  PackedAssets& operator=(PackedAssets&&) = default;

  // Valid while this object lives and is not moved from.
  const AssetTable& table() const { return table_; }

 private:
  PackedAssets() = default;
  struct File {
    std::string path;
    std::string content_type;
    std::vector<std::uint8_t> brotli;
  };
  void build_views();

  std::vector<File> files_;
  std::vector<std::string> script_hashes_;
  std::vector<std::string> inline_hashes_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> script_hash_views_;
  std::vector<std::string_view> inline_hash_views_;
  AssetTable table_;
};

// C++ source that defines embedded_asset_table() holding `table`'s content.
std::string generated_table_source(const AssetTable& table);

}  // namespace brimvale::desk
