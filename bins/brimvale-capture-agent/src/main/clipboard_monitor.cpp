#include "main/clipboard_monitor.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brimvale/base/utf8.hpp"
#include "brimvale/clipboard_files/clipboard_files.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/png_image.hpp"
#include "main/clipboard_routines.hpp"
#include "main/log_target.hpp"

namespace brimvale::capture_agent {
namespace {

// The clipboard's text as valid UTF-8, or none when there is none or it cannot be read.
std::optional<std::string> read_clipboard_text(platform::Clipboard& clipboard) {
  try {
    const auto bytes = clipboard.read(platform::ClipboardFormat::Text);
    if (!bytes) return std::nullopt;
    return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> valid_texts(std::vector<std::string> paths) {
  for (auto& p : paths) p = to_valid_utf8(p);
  return paths;
}

// The frame the image's event makes on the service pipe: the event's JSON around the PNG as
// base64.
std::size_t image_event_frame_bytes(std::size_t png_bytes) {
  static const std::size_t envelope =
      proto::encode(proto::AgentEvent(proto::agent_event::ClipboardImageChanged{})).size();
  return envelope + (png_bytes + 2) / 3 * 4;
}

}  // namespace

std::shared_ptr<platform::Clipboard> make_agent_clipboard(std::optional<std::string> display) {
  return std::make_shared<platform::Clipboard>(std::move(display), platform::ClipboardFreshness::AsReceived);
}

ClipboardMonitor::ClipboardMonitor(platform::Clipboard& clipboard, EventSender events,
                                   std::shared_ptr<AgentCells> cells)
    : clipboard_(clipboard), events_(std::move(events)), cells_(std::move(cells)) {}

void ClipboardMonitor::seed() {
  BV_LOG_INFO(kAgentLogTarget, "clipboard monitor starting (text + image + file-list poll)");
  if (auto text = read_clipboard_text(clipboard_)) {
    BV_LOG_INFO(kAgentLogTarget, "clipboard monitor: seeding last_clip with current text",
                log::field("len", text->size()));
    cells_->last_clip.set(std::move(*text));
  }
  if (const auto image = read_clipboard_image(clipboard_)) {
    BV_LOG_INFO(kAgentLogTarget, "clipboard monitor: seeding last_clip_image with current image",
                log::field("w", image->width), log::field("h", image->height));
    cells_->last_clip_image.set(hash_clipboard_bytes(image->rgba));
  }
  try {
    auto paths = clipboard_files::read_clipboard_file_paths(clipboard_);
    if (paths.empty()) {
      BV_LOG_INFO(kAgentLogTarget, "clipboard monitor: no CF_HDROP at startup");
    } else {
      BV_LOG_INFO(kAgentLogTarget, "clipboard monitor: seeding last_clip_files with current CF_HDROP",
                  log::field("n", paths.size()));
      cells_->last_clip_files.set(valid_texts(std::move(paths)));
    }
  } catch (const std::exception& e) {
    BV_LOG_WARN(kAgentLogTarget, "clipboard monitor: initial read_clipboard_file_paths failed",
                log::error_field("error", e));
  }
}

bool ClipboardMonitor::check_file_list() {
  std::vector<std::string> paths;
  try {
    paths = clipboard_files::read_clipboard_file_paths(clipboard_);
  } catch (const std::exception& e) {
    BV_LOG_DEBUG(kAgentLogTarget, "clipboard monitor: read_clipboard_file_paths failed (transient OpenClipboard contention?)",
                 log::error_field("error", e));
    return true;
  }
  if (paths.empty()) {
    bool cleared = false;
    cells_->last_clip_files.update([&](std::optional<std::vector<std::string>>& guard) {
      cleared = guard.has_value();
      guard.reset();
    });
    if (cleared) BV_LOG_DEBUG(kAgentLogTarget, "clipboard monitor: CF_HDROP cleared; resetting guard");
    return true;
  }
  auto texts = valid_texts(std::move(paths));
  bool changed = false;
  cells_->last_clip_files.update([&](std::optional<std::vector<std::string>>& guard) {
    if (guard && *guard == texts) return;
    changed = true;
    guard = texts;
  });
  if (!changed) return true;
  BV_LOG_INFO(kAgentLogTarget, "clipboard monitor: CF_HDROP change detected", log::field("n", texts.size()),
              log::field("first", texts.front()));
  auto entries = clipboard_files::collect_clipboard_file_entries(texts);
  if (entries.empty()) {
    BV_LOG_INFO(kAgentLogTarget, "clipboard monitor: CF_HDROP held only dirs / unreadable entries; skipping emit");
    return true;
  }
  const auto n = entries.size();
  if (!blocking_send(events_, proto::agent_event::ClipboardFileList{std::move(entries)})) {
    BV_LOG_WARN(kAgentLogTarget, "clipboard monitor: out_tx send failed (service gone); exiting");
    return false;
  }
  BV_LOG_INFO(kAgentLogTarget, "clipboard monitor: emitted AgentEvent::ClipboardFileList", log::field("n", n));
  return true;
}

bool ClipboardMonitor::check_image() {
  const auto image = read_clipboard_image(clipboard_);
  if (!image) {
    cells_->last_clip_image.set(std::nullopt);
    return true;
  }
  const auto hash = hash_clipboard_bytes(image->rgba);
  bool changed = false;
  // Stored before encoding: an image that cannot be sent is not tried again while it stays.
  cells_->last_clip_image.update([&](std::optional<std::uint64_t>& guard) {
    if (guard == hash) return;
    changed = true;
    guard = hash;
  });
  if (!changed) return true;
  Bytes png;
  try {
    png = platform::encode_rgba_png(image->width, image->height, image->rgba);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kAgentLogTarget, "clipboard monitor: PNG-encode host image failed", log::error_field("error", e));
    return true;
  }
  if (png.size() > kClipboardImageMaxPngBytes) {
    BV_LOG_DEBUG(kAgentLogTarget, "clipboard monitor: host image exceeds cap; not forwarding",
                 log::field("bytes", png.size()));
    return true;
  }
  // The service reads frames of at most 16 MiB and would drop a larger one unread.
  if (const std::size_t frame = image_event_frame_bytes(png.size()); frame > ipc::kPipeFrameMaxBytes) {
    BV_LOG_WARN(kAgentLogTarget, "clipboard monitor: host image too large for the service; skipped",
                log::field("bytes", png.size()), log::field("frame_bytes", frame));
    return true;
  }
  const auto bytes = png.size();
  if (!blocking_send(events_, proto::agent_event::ClipboardImageChanged{std::move(png)})) {
    BV_LOG_WARN(kAgentLogTarget, "clipboard monitor: out_tx send failed (service gone); exiting");
    return false;
  }
  BV_LOG_INFO(kAgentLogTarget, "clipboard monitor: emitted AgentEvent::ClipboardImageChanged",
              log::field("bytes", bytes));
  return true;
}

bool ClipboardMonitor::check_text() {
  auto text = read_clipboard_text(clipboard_);
  if (!text || text->size() > kClipboardTextMaxBytes) return true;
  bool changed = false;
  cells_->last_clip.update([&](std::optional<std::string>& guard) {
    if (guard == *text) return;
    changed = true;
    guard = *text;
  });
  if (!changed) return true;
  return blocking_send(events_, proto::agent_event::ClipboardChanged{std::move(*text)});
}

bool ClipboardMonitor::pass() {
  // Each check runs whatever the one before found; only a closed queue ends the pass.
  return check_file_list() && check_image() && check_text();
}

void ClipboardMonitor::run(const std::function<void(std::chrono::milliseconds)>& sleep) {
  const auto& stop = cells_->capture.shutdown_flag;
  seed();
  while (!stop.load()) {
    sleep(kClipboardPollInterval);
    if (stop.load() || !pass()) break;
  }
  BV_LOG_INFO(kAgentLogTarget, "clipboard monitor exiting");
}

}  // namespace brimvale::capture_agent
