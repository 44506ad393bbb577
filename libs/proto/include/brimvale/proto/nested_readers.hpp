#pragma once
// Readers of records that arrive nested in larger messages: the monitor list of the agent's
// monitors_changed, the modifier keys of a viewer's Key event, and the clipboard file lists
// of the clip bridge and the agent. They apply the common record rules (object or array
// form, unknown keys skipped, "missing field", "duplicate field"); the first failing element
// fails the whole read. All throw json::JsonError, which fails the enclosing message.

#include <vector>

#include "brimvale/base/json/content.hpp"
#include "brimvale/proto/host_control.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/proto/viewer_state.hpp"

namespace brimvale::json {
class TextReader;
}  // namespace brimvale::json

namespace brimvale::proto {

// From buffered content; errors carry no position.
MonitorList deserialize_monitor_list(const json::Content& value);
std::vector<MonitorInfo> deserialize_monitor_info_list(const json::Content& value);
KeyModifiers deserialize_key_modifiers(const json::Content& value);

// The variant position of a buffered HostControlCmd "kind" value: one of the 20 names, or an
// integer 0 to 19, gives its position; any other name (letter case counts) and any larger
// integer give 20 (unknown). Other values, negative integers and fractions included, fail
// as invalid type with the expectation "variant identifier".
std::size_t deserialize_host_control_cmd_tag(const json::Content& value);

// The clip-bridge instance: reads the array in place from the frame's text and leaves the
// reader after it; errors carry the position in the text.
std::vector<ClipboardFileEntry> deserialize_clipboard_file_entries(json::TextReader& reader);
// The agent instance: reads the buffered value of `files`; errors carry no position.
std::vector<ClipboardFileEntry> deserialize_clipboard_file_entries(const json::Content& value);

}  // namespace brimvale::proto
