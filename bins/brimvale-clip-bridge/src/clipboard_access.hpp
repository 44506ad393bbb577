#pragma once
// The bridge's view of the session's clipboard: its change counter, and its file list to read
// and to set. One object serves the whole process (an X selection is held by its owner for as
// long as the owner lives), shared by the monitor thread and the apply steps.
//
// Every call blocks (a clipboard owner may take a while to answer): call it from the monitor
// thread or the blocking pool, never from the runtime's own threads. Safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {
class Clipboard;
}

namespace brimvale::clip_bridge {

class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  // The clipboard's change counter (it moves on every change of owner). Throws Error when the
  // clipboard cannot be reached.
  virtual std::uint64_t sequence() = 0;
  // The file list on the clipboard in clipboard order; empty when it holds none. Throws Error
  // when the clipboard cannot be read.
  virtual std::vector<std::string> read_paths() = 0;
  // Puts `paths` on the clipboard as a file list (an empty list leaves it alone). Throws Error
  // when the clipboard cannot be set.
  virtual void set_paths(const std::vector<std::string>& paths) = 0;
};

// The CLIPBOARD selection of `display` (none: the session has no display, and every call
// fails).
std::shared_ptr<ClipboardAccess> x11_clipboard_access(std::optional<std::string> display);

}  // namespace brimvale::clip_bridge
