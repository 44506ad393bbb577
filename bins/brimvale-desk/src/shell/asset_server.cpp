#include "shell/asset_server.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <memory>

#include "brimvale/base/error.hpp"

namespace brimvale::desk {

const AssetEntry* find_asset(const AssetTable& table, std::string_view path) {
  const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                                   [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  return it != table.entries.end() && it->path == path ? &*it : nullptr;
}

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view path) {
  if (const auto* exact = find_asset(table, path)) return exact;
  const std::string base(path);
  if (const auto* html = find_asset(table, base + ".html")) return html;
  if (const auto* index = find_asset(table, base + "/index.html")) return index;
  return find_asset(table, "/index.html");
}

std::string brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) throw Error("brotli decode: no memory");
  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::uint8_t buffer[16384];
  for (;;) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) throw Error("brotli decode: trailing bytes");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw Error("brotli decode: truncated");
    throw Error(std::string("brotli decode: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  const AssetEntry* entry = resolve_asset(table, path);
  if (entry == nullptr) return std::nullopt;
  ServedAsset served{std::string(entry->path), std::string(entry->content_type), {}};
  try {
    served.bytes = brotli_decompress(entry->brotli);
  } catch (...) {
    rethrow_with_context("decompress " + served.path);
  }
  return served;
}

std::string content_security_policy(const AssetTable& table) {
  std::string scripts = "script-src 'self'";
  for (auto hash : table.entry_inline_script_hashes) (scripts += ' ') += hash;
  for (auto hash : table.script_hashes) (scripts += ' ') += hash;
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; connect-src 'self'; "
         "object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";
}

bool is_app_uri(std::string_view uri) {
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool ok = scheme != nullptr && host != nullptr && g_ascii_strcasecmp(scheme, "brimvale") == 0 &&
                  g_ascii_strcasecmp(host, "localhost") == 0 && g_uri_get_port(parsed) == -1 &&
                  g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

}  // namespace brimvale::desk
