#include "brimvale/proto/file_op.hpp"

#include "brimvale/proto/tables/debug_form.hpp"
#include "brimvale/proto/tables/file_op.hpp"

namespace brimvale::proto {

FileOpRequest deserialize_file_op_request(const json::Content& value) {
  return json::from_content<FileOpRequest>(value);
}

std::size_t deserialize_file_op_tag(const json::Content& value) {
  using Traits = json::Enum<FileOp>;
  json::ContentReader r(value);
  return r.read_identifier(Traits::names.data(), Traits::names.size(), Traits::catch_all);
}

void serialize_file_op_request(json::Writer& w, const FileOpRequest& req) {
  w.key("req");
  json::Codec<FileOpRequest>::write(w, req);
}

template void append_debug_form(std::string&, const FileOp&);
template void append_debug_form(std::string&, const FileOpRequest&);

}  // namespace brimvale::proto
