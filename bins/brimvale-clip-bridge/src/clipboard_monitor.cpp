#include "clipboard_monitor.hpp"

#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include "brimvale/clipboard_files/clipboard_files.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::clip_bridge {
namespace {

// The counter, or the last one taken when it cannot be read (a clipboard out of reach shows
// no change rather than a storm of failed reads).
std::uint64_t monitor_sequence(ClipboardAccess& clipboard, std::uint64_t fallback) {
  try {
    return clipboard.sequence();
  } catch (const std::exception& e) {
    BV_LOG_DEBUG(kLogTarget, "clipboard read transient error (OpenClipboard contention?)", log::error_field("error", e));
    return fallback;
  }
}

// Whether `paths` is the remembered list; a match consumes it.
bool consume_echo(LastClipFiles& last, const std::vector<std::string>& paths) {
  const std::lock_guard lock(last.mutex);
  if (!last.paths || *last.paths != paths) return false;
  last.paths.reset();
  return true;
}

}  // namespace

void clipboard_monitor_thread(BlockingEventSender send, std::shared_ptr<ClipboardAccess> clipboard,
                              std::shared_ptr<LastClipFiles> last, std::shared_ptr<const std::atomic<bool>> shutdown) {
  // What the clipboard holds now is not a copy to send; once it is noted, a copy is.
  std::uint64_t handled = monitor_sequence(*clipboard, 0);
  BV_LOG_INFO(kLogTarget, "clipboard monitor thread starting");
  for (;;) {
    std::this_thread::sleep_for(kMonitorPollInterval);
    if (shutdown->load()) {
      BV_LOG_INFO(kLogTarget, "clipboard monitor thread: shutdown signalled, exiting");
      return;
    }
    const std::uint64_t seq = monitor_sequence(*clipboard, handled);
    if (seq == handled) continue;
    handled = seq;

    std::vector<std::string> paths;
    try {
      paths = clipboard->read_paths();
    } catch (const std::exception& e) {
      BV_LOG_DEBUG(kLogTarget, "clipboard read transient error (OpenClipboard contention?)",
                   log::error_field("error", e));
      continue;
    }
    if (paths.empty()) {
      const std::lock_guard lock(last->mutex);
      last->paths.reset();
      continue;
    }
    if (consume_echo(*last, paths)) {
      BV_LOG_DEBUG(kLogTarget, "clipboard seq advanced but content matches our last SetClipboardFiles → echo, skipping");
      continue;
    }
    auto files = clipboard_files::collect_clipboard_file_entries(paths);
    if (files.empty()) {
      BV_LOG_INFO(kLogTarget, "CF_HDROP held only dirs / unreadable entries; skipping emit");
      continue;
    }
    const std::size_t n = files.size();
    if (!send(proto::clip_bridge_event::ClipboardFileList{std::move(files)})) {
      BV_LOG_WARN(kLogTarget, "outbound channel closed; clipboard monitor exiting");
      return;
    }
    BV_LOG_INFO(kLogTarget, "emitted ClipboardFileList", log::field("n", n), log::field("seq", seq));
  }
}

void apply_set_clipboard_files(ClipboardAccess& clipboard, std::vector<std::string> texts,
                               const std::vector<std::string>& paths, LastClipFiles& last) {
  {
    // Before the clipboard changes, so the monitor pass that sees the change finds the list.
    const std::lock_guard lock(last.mutex);
    last.paths = std::move(texts);
  }
  try {
    clipboard.set_paths(paths);
    BV_LOG_INFO(kLogTarget, "SetClipboardFiles applied (CF_HDROP set)");
  } catch (const std::exception& e) {
    BV_LOG_WARN(kLogTarget, "set_clipboard_file_paths failed (clipboard not updated)", log::error_field("error", e));
  }
}

}  // namespace brimvale::clip_bridge
