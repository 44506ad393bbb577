#include "brimvale/proto/file_stream.hpp"

#include "brimvale/proto/tables/debug_form.hpp"
#include "brimvale/proto/tables/file_stream.hpp"

namespace brimvale::proto {

FileStreamClient decode_file_stream_client(std::string_view json) { return json::from_json<FileStreamClient>(json); }

std::string encode(const FileStreamServer& msg) { return json::to_json(msg); }

template void append_debug_form(std::string&, const FileStreamClient&);
template void append_debug_form(std::string&, const FileStreamServer&);

}  // namespace brimvale::proto
