#pragma once
// The viewer's clipboard on the host: blocking-pool jobs that write the host clipboard and
// record what they wrote in the matching echo guard, so the monitor does not send it back.
// They report only through the log. Blocking; never on the runtime's own threads.

#include <memory>
#include <string>
#include <vector>

#include "brimvale/base/bytes.hpp"
#include "brimvale/platform/clipboard.hpp"
#include "main/shared_state.hpp"
#include "path_check/path_check.hpp"

namespace brimvale::capture_agent {

// What the file-list setter holds the viewer's paths to while file transfer is restricted.
struct ClipboardPathRules {
  // None: no path passes while restricted.
  std::shared_ptr<path_check::SafeRoot> safe_root;
  // Its file_transfer_unrestricted; none counts as restricted.
  std::shared_ptr<const ProcessFlags> process;
};

// Writes the text; on success last_clip becomes it. WARN "host clipboard set failed" otherwise.
void set_host_clipboard_text(platform::Clipboard& clipboard, std::string text, AgentCells& cells);

// Decodes the viewer's PNG, makes every pixel opaque, writes it; on success last_clip_image
// becomes the hash of the opaque pixels. WARN "host clipboard image set failed" otherwise
// ("decode clipboard png: {}" for a PNG that does not decode).
void set_host_clipboard_image(platform::Clipboard& clipboard, const Bytes& png, AgentCells& cells);

// Places the file list. While file transfer is restricted each path must exist inside the safe
// root: a refused one is dropped with a WARN, and the canonical forms of the rest are placed.
// last_clip_files becomes the list placed before the clipboard is written (also when empty, in
// which case the clipboard is left alone).
void set_host_clipboard_files(platform::Clipboard& clipboard, std::vector<std::string> paths, AgentCells& cells,
                              const ClipboardPathRules& rules);

}  // namespace brimvale::capture_agent
