#include "asset_pack.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "brimvale/base/base64.hpp"
#include "brimvale/base/error.hpp"

namespace brimvale::desk {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_script_path(std::string_view path) {
  const std::string lower = lower_ascii(path);
  return lower.ends_with(".js") || lower.ends_with(".mjs");
}

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("open {}", path.string()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw Error(fmt::format("read {}", path.string()));
  return std::move(bytes).str();
}

// A C++ string literal of any bytes: octal escapes, split so that no escape runs into a
// following digit.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view asset_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".webmanifest", "application/manifest+json"},
  }};
  const std::string lower = lower_ascii(path);
  const auto slash = lower.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
  for (const auto& [ext, type] : kTypes) {
    if (name.size() > ext.size() && name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::string csp_sha256_source(std::string_view bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw Error("sha256");
  }
  return "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest.data(), length)) + "'";
}

std::vector<std::string> inline_script_bodies(std::string_view html) {
  std::vector<std::string> bodies;
  const std::string lower = lower_ascii(html);
  std::size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = lower.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string_view tag = std::string_view(lower).substr(at, tag_end - at);
    const std::size_t close = lower.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    // Attribute names are separated by blanks; " src=" marks an external script.
    bool external = false;
    for (std::size_t i = 0; (i = tag.find("src", i)) != std::string::npos; i += 3) {
      const bool starts = i > 0 && std::isspace(static_cast<unsigned char>(tag[i - 1]));
      std::size_t j = i + 3;
      while (j < tag.size() && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
      if (starts && j < tag.size() && tag[j] == '=') external = true;
    }
    if (!external) bodies.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close + 1;
  }
  return bodies;
}

std::vector<std::uint8_t> brotli_compress(std::string_view bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()) != BROTLI_TRUE) {
    throw Error("brotli compress");
  }
  out.resize(size);
  return out;
}

PackedAssets PackedAssets::from_folder(const std::filesystem::path& folder) {
  PackedAssets packed;
  std::vector<std::pair<std::string, std::string>> scripts;  // path, hash
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, ec);
  if (ec) throw Error(fmt::format("read asset folder {}: {}", folder.string(), ec.message()));
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(fmt::format("read asset folder {}: {}", folder.string(), ec.message()));
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const std::string path = "/" + it->path().lexically_relative(folder).generic_string();
    const std::string bytes = read_whole_file(it->path());
    if (is_script_path(path)) scripts.emplace_back(path, csp_sha256_source(bytes));
    if (path == "/index.html") {
      for (const auto& body : inline_script_bodies(bytes)) packed.inline_hashes_.push_back(csp_sha256_source(body));
    }
    packed.files_.push_back(File{path, std::string(asset_content_type(path)), brotli_compress(bytes)});
  }
  if (ec) throw Error(fmt::format("read asset folder {}: {}", folder.string(), ec.message()));
  if (packed.files_.empty()) throw Error(fmt::format("asset folder {} holds no files", folder.string()));
  std::sort(packed.files_.begin(), packed.files_.end(), [](const File& a, const File& b) { return a.path < b.path; });
  std::sort(scripts.begin(), scripts.end(), [](const auto& a, const auto& b) {
    const std::string la = lower_ascii(a.first);
    const std::string lb = lower_ascii(b.first);
    return la != lb ? la < lb : a.first < b.first;
  });
  for (auto& script : scripts) packed.script_hashes_.push_back(std::move(script.second));
  packed.build_views();
  return packed;
}

void PackedAssets::build_views() {
  entries_.clear();
  for (const File& f : files_) entries_.push_back(AssetEntry{f.path, f.content_type, f.brotli});
  script_hash_views_.assign(script_hashes_.begin(), script_hashes_.end());
  inline_hash_views_.assign(inline_hashes_.begin(), inline_hashes_.end());
  table_ = AssetTable{entries_, script_hash_views_, inline_hash_views_};
}

std::string generated_table_source(const AssetTable& table) {
  std::string out =
      "// Generated at build time from the built web frontend. Do not edit.\n"
      "#include \"asset_table.hpp\"\n\nnamespace brimvale::desk {\nnamespace {\n\n";
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const auto& bytes = table.entries[i].brotli;
    out += fmt::format("alignas(16) constexpr std::uint8_t kPackedAsset{}[{}] = {{", i, std::max<std::size_t>(bytes.size(), 1));
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      if (b % 24 == 0) out += "\n ";
      out += fmt::format("{},", bytes[b]);
    }
    out += "};\n";
  }
  out += "\nconstexpr AssetEntry kPackedEntries[] = {\n";
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const auto& e = table.entries[i];
    out += fmt::format("  {{{}, {}, {{kPackedAsset{}, {}}}}},\n", cpp_literal(e.path), cpp_literal(e.content_type), i,
                       e.brotli.size());
  }
  out += "};\n\n";
  auto list = [&](std::string_view name, std::span<const std::string_view> items) {
    out += fmt::format("constexpr std::string_view {}[] = {{\n", name);
    for (auto item : items) out += "  " + cpp_literal(item) + ",\n";
    if (items.empty()) out += "  \"\",\n";
    out += "};\n";
  };
  list("kPackedScriptHashes", table.script_hashes);
  list("kPackedInlineHashes", table.entry_inline_script_hashes);
  out += fmt::format(
      "\n}}  // namespace\n\nconst AssetTable& embedded_asset_table() {{\n"
      "  static const AssetTable table{{kPackedEntries, std::span(kPackedScriptHashes, {}),\n"
      "                               std::span(kPackedInlineHashes, {})}};\n"
      "  return table;\n}}\n\n}}  // namespace brimvale::desk\n",
      table.script_hashes.size(), table.entry_inline_script_hashes.size());
  return out;
}

}  // namespace brimvale::desk
