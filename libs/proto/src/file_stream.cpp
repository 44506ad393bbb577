#include "brimvale/proto/file_stream.hpp"

namespace brimvale::proto {

FileStreamClient decode_file_stream_client(std::string_view json) { return json::from_json<FileStreamClient>(json); }

std::string encode(const FileStreamServer& msg) { return json::to_json(msg); }

}  // namespace brimvale::proto
