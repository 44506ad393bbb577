#include "brimvale/clipboard_files/clipboard_files.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "brimvale/base/error.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::clipboard_files {
namespace {

bool uri_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The local path of one file URI, or none for anything else.
std::optional<std::string> local_path_of(std::string_view uri) {
  constexpr std::string_view scheme = "file:";
  if (uri.size() < scheme.size() || !equals_ignoring_case(uri.substr(0, scheme.size()), scheme)) return std::nullopt;
  auto rest = uri.substr(scheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto host = rest.substr(0, slash);
    if (!host.empty() && !equals_ignoring_case(host, "localhost")) return std::nullopt;
    rest = rest.substr(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path = percent_decode(rest);
  // The file system would read the name only up to the NUL: the file offered would be another
  // than the one named. The name itself stays out of the log, as all clipboard content does.
  if (path.find('\0') != std::string::npos) {
    BV_LOG_DEBUG(kLogTarget, "uri-list entry names a path with a NUL byte; dropped");
    return std::nullopt;
  }
  return to_valid_utf8(path);
}

void log_offered_formats(platform::Clipboard& clipboard) {
  const auto wanted = clipboard.target_atom(platform::ClipboardFormat::UriList);
  bool found = false;
  const auto targets = clipboard.offered_targets();
  for (const auto atom : targets) {
    BV_LOG_TRACE(kLogTarget, "clipboard format enumerated", log::field("format", atom));
    found = found || atom == wanted;
  }
  BV_LOG_TRACE(kLogTarget, "EnumClipboardFormats summary", log::field("count", targets.size()),
               log::field("found_hdrop", found));
}

}  // namespace

std::string encode_uri_list(const std::vector<std::string>& paths) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& text : paths) {
    std::filesystem::path path(text);
    std::string absolute = text;
    if (!path.is_absolute()) {
      std::error_code ec;
      const auto made = std::filesystem::absolute(path, ec);
      if (!ec) absolute = made.string();
    }
    out += "file://";
    for (const unsigned char c : absolute) {
      if (uri_unreserved(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim_line(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = local_path_of(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

void set_clipboard_file_paths(platform::Clipboard& clipboard, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  const auto list = encode_uri_list(paths);
  clipboard.set(platform::ClipboardFormat::UriList, Bytes(list.begin(), list.end()));
}

std::vector<std::string> read_clipboard_file_paths(platform::Clipboard& clipboard) {
  std::optional<Bytes> list;
  try {
    // What the owner offers only feeds the trace; asking costs a round trip to it.
    if (log::enabled(log::Level::Trace, kLogTarget)) log_offered_formats(clipboard);
    list = clipboard.read(platform::ClipboardFormat::UriList);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kLogTarget, fmt::format("read_clipboard_file_paths: ClipboardGuard::open failed: {}", describe(e)));
    throw;
  }
  if (!list) {
    // No error code on this stand-in: the owner simply offers no file list.
    BV_LOG_DEBUG(kLogTarget,
                 fmt::format("read_clipboard_file_paths: GetClipboardData(CF_HDROP) errored hresult={:#x} win32={} msg={}",
                             0, 0, "the clipboard offers no text/uri-list"));
    return {};
  }
  BV_LOG_TRACE(kLogTarget, "read_clipboard_file_paths: GetClipboardData(CF_HDROP) returned valid handle");
  return parse_uri_list(std::string_view(reinterpret_cast<const char*>(list->data()), list->size()));
}

std::vector<proto::ClipboardFileEntry> collect_clipboard_file_entries(const std::vector<std::string>& paths) {
  std::vector<proto::ClipboardFileEntry> entries;
  for (const auto& text : paths) {
    const std::filesystem::path path(text);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) continue;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) continue;
    entries.push_back({to_valid_utf8(path.filename().string()), to_valid_utf8(text), size});
  }
  return entries;
}

}  // namespace brimvale::clipboard_files
