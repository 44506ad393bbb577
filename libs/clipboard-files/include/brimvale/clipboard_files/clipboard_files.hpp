#pragma once
// File lists on the clipboard, for the clip bridge and the capture agent. On the X stand-in a
// list is the selection's text/uri-list offer: one percent-encoded file:// URI per path, each
// line ended by CRLF. Blocking; any thread but the async runtime's own (a clipboard owner may
// take up to the read time-out to answer). Keeps no state. Logs under kLogTarget.

#include <string>
#include <string_view>
#include <vector>

#include "brimvale/platform/clipboard.hpp"
#include "brimvale/proto/viewer_state.hpp"

namespace brimvale::clipboard_files {

inline constexpr std::string_view kLogTarget = "brimvale_clipboard_files";

// "file:///a%20b\r\n" per path, in order. A relative path is made absolute against the
// working folder first. Every byte but unreserved ones and '/' is percent-encoded, so a path
// that is not valid UTF-8 is carried unchanged.
std::string encode_uri_list(const std::vector<std::string>& paths);

// The paths of a uri-list, in order: comment lines ('#') and blank lines are skipped, as are
// URIs of other schemes and file URIs naming another host ("localhost" and none are this
// one); percent escapes are decoded and bytes that are not UTF-8 become U+FFFD. An entry whose
// path holds a NUL byte (raw or "%00") is dropped with a DEBUG line.
std::vector<std::string> parse_uri_list(std::string_view text);

// Puts the paths on the clipboard as a file list. An empty list returns at once and leaves
// the clipboard as it was. Throws the clipboard's Error.
void set_clipboard_file_paths(platform::Clipboard& clipboard, const std::vector<std::string>& paths);

// The clipboard's file list, possibly empty (nothing on the clipboard offers one: DEBUG line).
// A clipboard that cannot be read logs WARN "read_clipboard_file_paths: ClipboardGuard::open
// failed: {}" and throws its Error.
std::vector<std::string> read_clipboard_file_paths(platform::Clipboard& clipboard);

// One entry per path whose metadata can be read (links followed) and that is a regular file,
// in path order: `name` the last component (empty when there is none), `path` the path, both
// with bytes that are not UTF-8 made U+FFFD, `size` the file's length. A link to a file is
// an entry under the link's own name and path with its target's size. Never fails.
std::vector<proto::ClipboardFileEntry> collect_clipboard_file_entries(const std::vector<std::string>& paths);

}  // namespace brimvale::clipboard_files
