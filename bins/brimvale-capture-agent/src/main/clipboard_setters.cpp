#include "main/clipboard_setters.hpp"

#include <utility>
#include <variant>

#include "brimvale/base/error.hpp"
#include "brimvale/clipboard_files/clipboard_files.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/png_image.hpp"
#include "main/clipboard_routines.hpp"
#include "main/log_target.hpp"

namespace brimvale::capture_agent {
namespace {

// The paths the viewer may put on the clipboard under `rules`, in their order.
std::vector<std::string> permitted_clipboard_paths(std::vector<std::string> paths, const ClipboardPathRules& rules) {
  static const std::atomic<bool> restricted{false};
  const auto& unrestricted = rules.process ? rules.process->file_transfer_unrestricted : restricted;
  if (unrestricted.load()) return paths;
  std::vector<std::string> kept;
  for (auto& path : paths) {
    std::variant<std::filesystem::path, path_check::PathCheckError> checked = path_check::PathCheckError::SafeRootUnset;
    if (rules.safe_root) checked = path_check::resolve_file_op_path(path, true, *rules.safe_root, unrestricted);
    if (const auto* refused = std::get_if<path_check::PathCheckError>(&checked)) {
      BV_LOG_WARN(kAgentLogTarget, "clipboard file path refused; not placed on the host clipboard",
                  log::display("error", path_check::path_check_message(*refused, path)));
      continue;
    }
    kept.push_back(std::get<std::filesystem::path>(checked).string());
  }
  return kept;
}

}  // namespace

void set_host_clipboard_text(platform::Clipboard& clipboard, std::string text, AgentCells& cells) {
  try {
    clipboard.set(platform::ClipboardFormat::Text, Bytes(text.begin(), text.end()));
  } catch (const std::exception& e) {
    BV_LOG_WARN(kAgentLogTarget, "host clipboard set failed",
                log::error_field("error", clipboard_error_context(ClipboardFailure::SetText, e)));
    return;
  }
  cells.last_clip.set(std::move(text));
}

void set_host_clipboard_image(platform::Clipboard& clipboard, const Bytes& png, AgentCells& cells) {
  platform::RgbaImage image;
  try {
    image = platform::decode_png_rgba(png);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kAgentLogTarget, "host clipboard image set failed",
                log::error_field("error", clipboard_error_context(ClipboardFailure::DecodePng, e)));
    return;
  }
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  const auto hash = hash_clipboard_bytes(image.rgba);
  try {
    clipboard.set_image(image.width, image.height, image.rgba);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kAgentLogTarget, "host clipboard image set failed",
                log::error_field("error", clipboard_error_context(ClipboardFailure::SetImage, e)));
    return;
  }
  cells.last_clip_image.set(hash);
}

void set_host_clipboard_files(platform::Clipboard& clipboard, std::vector<std::string> paths, AgentCells& cells,
                              const ClipboardPathRules& rules) {
  auto placed = permitted_clipboard_paths(std::move(paths), rules);
  // Recorded before the write, so a monitor pass during it already knows the list.
  cells.last_clip_files.set(placed);
  try {
    clipboard_files::set_clipboard_file_paths(clipboard, placed);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kAgentLogTarget, "set_clipboard_file_paths failed (host clipboard not updated)",
                log::error_field("error", e));
    return;
  }
  BV_LOG_INFO(kAgentLogTarget, "AgentBound::SetClipboardFiles applied (host clipboard CF_HDROP set)",
              log::field("n", placed.size()));
}

}  // namespace brimvale::capture_agent
