#include "brimvale/proto/file_op_result.hpp"

#include "brimvale/proto/tables/debug_form.hpp"
#include "brimvale/proto/tables/file_op_result.hpp"

namespace brimvale::proto {

FileOpResponse deserialize_file_op_response(const json::Content& value) {
  return json::from_content<FileOpResponse>(value);
}

FileOpResult deserialize_file_op_result(const json::Content& value) { return json::from_content<FileOpResult>(value); }

std::size_t deserialize_file_op_result_tag(const json::Content& value) {
  using Traits = json::Enum<FileOpResult>;
  json::ContentReader r(value);
  return r.read_identifier(Traits::names.data(), Traits::names.size(), Traits::catch_all);
}

FileErrorCode deserialize_file_error_code(const json::Content& value) {
  return json::from_content<FileErrorCode>(value);
}

std::vector<DirEntry> deserialize_dir_entries(const json::Content& value) {
  return json::from_content<std::vector<DirEntry>>(value);
}

std::vector<RecursiveDirEntry> deserialize_recursive_dir_entries(const json::Content& value) {
  return json::from_content<std::vector<RecursiveDirEntry>>(value);
}

void serialize_dir_entry_kind(json::Writer& w, DirEntryKind kind) {
  w.key("kind");
  json::Codec<DirEntryKind>::write(w, kind);
}

template void append_debug_form(std::string&, const FileOpResult&);
template void append_debug_form(std::string&, const FileOpResponse&);
template void append_debug_form(std::string&, const DirEntry&);
template void append_debug_form(std::string&, const RecursiveDirEntry&);
template void append_debug_form(std::string&, const DirEntryKind&);
template void append_debug_form(std::string&, const FileErrorCode&);

}  // namespace brimvale::proto
