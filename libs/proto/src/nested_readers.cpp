#include "brimvale/proto/nested_readers.hpp"

#include "brimvale/proto/tables/host_control.hpp"
#include "brimvale/proto/tables/input_event.hpp"
#include "brimvale/proto/tables/viewer_state.hpp"

namespace brimvale::proto {

MonitorList deserialize_monitor_list(const json::Content& value) { return json::from_content<MonitorList>(value); }

std::vector<MonitorInfo> deserialize_monitor_info_list(const json::Content& value) {
  return json::from_content<std::vector<MonitorInfo>>(value);
}

KeyModifiers deserialize_key_modifiers(const json::Content& value) { return json::from_content<KeyModifiers>(value); }

std::size_t deserialize_host_control_cmd_tag(const json::Content& value) {
  constexpr auto& names = json::Enum<HostControlCmd>::names;
  json::ContentReader reader(value);
  return reader.read_identifier(names.data(), names.size(), json::Enum<HostControlCmd>::catch_all);
}

std::vector<ClipboardFileEntry> deserialize_clipboard_file_entries(json::TextReader& reader) {
  return json::Codec<std::vector<ClipboardFileEntry>>::read(reader);
}

std::vector<ClipboardFileEntry> deserialize_clipboard_file_entries(const json::Content& value) {
  return json::from_content<std::vector<ClipboardFileEntry>>(value);
}

}  // namespace brimvale::proto
