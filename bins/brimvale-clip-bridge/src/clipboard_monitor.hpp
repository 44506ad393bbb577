#pragma once
// The two ways between the session's clipboard and the service: the monitor thread, which
// reports local copies of files as ClipboardFileList events, and the apply step, which puts a
// viewer's file list on the clipboard. The echo guard between them keeps a list the apply
// step set from being reported back: the list is remembered before it is set, and the first
// clipboard change with exactly that list consumes it without a report.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/proto/clip_bridge.hpp"
#include "clipboard_access.hpp"

namespace brimvale::clip_bridge {

// Every line of the program carries this target.
inline constexpr std::string_view kLogTarget = "brimvale_clip_bridge";
// The monitor's pause before each look at the change counter.
inline constexpr std::chrono::milliseconds kMonitorPollInterval{500};
// The name of the monitor thread (the system keeps its first 15 bytes).
inline constexpr std::string_view kMonitorThreadName = "brimvale-clip-bridge-monitor";

// The list the last apply step set (or tried to), until the monitor consumes or clears it.
// Held only for a short compare, clear or replace; nothing blocking runs under the lock.
struct LastClipFiles {
  std::mutex mutex;
  std::optional<std::vector<std::string>> paths;
};

// The monitor's sending end of the outbound channel: waits while the channel is full; false
// once its receiver is gone. Dropping it drops the monitor's share of the channel.
using BlockingEventSender = std::function<bool(proto::ClipboardBridgeEvent)>;

// The body of the monitor thread. Takes the counter once (whatever is on the clipboard then is
// never reported), then every kMonitorPollInterval: ends on `shutdown` (INFO "clipboard monitor
// thread: shutdown signalled, exiting"); on a counter change reads the file list and reports
// it unless it is the remembered list (consumed, DEBUG) or holds no readable file (INFO); an
// empty list clears the remembered one. A failed read is skipped (DEBUG); a closed channel
// ends the thread (WARN). Returns when it ends, dropping `send`.
void clipboard_monitor_thread(BlockingEventSender send, std::shared_ptr<ClipboardAccess> clipboard,
                              std::shared_ptr<LastClipFiles> last, std::shared_ptr<const std::atomic<bool>> shutdown);

// One viewer's file list onto the clipboard: remembers `texts` first, then sets `paths`.
// INFO "SetClipboardFiles applied (CF_HDROP set)", or WARN "set_clipboard_file_paths failed
// (clipboard not updated)" (the list stays remembered). Blocking; never throws.
void apply_set_clipboard_files(ClipboardAccess& clipboard, std::vector<std::string> texts,
                               const std::vector<std::string>& paths, LastClipFiles& last);

}  // namespace brimvale::clip_bridge
