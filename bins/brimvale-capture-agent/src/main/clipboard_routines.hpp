#pragma once
// Small stateless routines the agent's clipboard work rests on: the entries of a clipboard
// file list, the echo-guard hash of image pixels, the folder of paste folders, and the
// contexts of clipboard failures. Pure or read-only; any thread.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/clipboard.hpp"
#include "brimvale/platform/environment.hpp"
#include "brimvale/proto/viewer_state.hpp"

namespace brimvale::capture_agent {

// The folder of paste folders, beneath the user's temporary folder.
inline constexpr const char* kClipboardTempFolderName = "glimmerframe-clipboard";

// The clipboard file-list library's entries (brimvale/clipboard_files): one per path that is a
// readable regular file (links followed), in the order given.
std::vector<proto::ClipboardFileEntry> collect_clipboard_file_entries(const std::vector<std::string>& paths);

// The clipboard's image as RGBA, or none: no image, the clipboard cannot be read, or the image
// cannot be decoded (none of which is logged). Blocking; not on the runtime's threads.
std::optional<platform::RgbaImage> read_clipboard_image(platform::Clipboard& clipboard);

// SipHash-1-3 with an all-zero key over the byte count (64-bit little-endian) followed by
// the bytes; dimensions of an image do not enter it.
std::uint64_t hash_clipboard_bytes(std::span<const std::uint8_t> bytes);

// <USERPROFILE>/AppData/Local/Temp/glimmerframe-clipboard when USERPROFILE is present (even
// empty: the path is then relative), else <system temp folder>/glimmerframe-clipboard.
// Creates nothing.
std::filesystem::path clipboard_temp_root(const platform::Environment& env);

// What a clipboard failure was doing.
enum class ClipboardFailure { SetText, SetImage, DecodePng };
// The failure, with its causes, under its context: "set_text: {}", "set_image: {}" or
// "decode clipboard png: {}".
Error clipboard_error_context(ClipboardFailure failure, const std::exception& e);

}  // namespace brimvale::capture_agent
