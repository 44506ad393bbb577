#pragma once
// File operations a viewer asks of the host (FileOp), paired with the viewer's request
// number (FileOpRequest). The service decodes them from the viewer's file-operation stream
// and encodes them again for the capture agent; an operation it does not know travels on
// as Unknown. JSON: {"request_id":7,"op":{"kind":"ListDir","path":"C:\\","show_hidden":false}}.
// Values own their texts and lists. Encoders and decoders are pure functions: any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimvale/base/json/content.hpp"
#include "brimvale/base/json/writer.hpp"

namespace brimvale::proto {

namespace file_op {
struct ListDir {
  std::string path;
  bool show_hidden = false;
  bool operator==(const ListDir&) const = default;
};
struct GetHomeDir {
  bool operator==(const GetHomeDir&) const = default;
};
struct MakeDir {
  std::string path;
  bool operator==(const MakeDir&) const = default;
};
struct StartUpload {
  std::uint64_t transfer_id = 0;
  std::string dest_path;
  std::uint64_t total_size = 0;
  std::int64_t mtime_unix_seconds = 0;
  std::optional<std::uint64_t> resume_from_offset;  // none: from the beginning
  bool operator==(const StartUpload&) const = default;
};
struct FinalizeUpload {
  std::uint64_t transfer_id = 0;
  bool operator==(const FinalizeUpload&) const = default;
};
struct StartDownload {
  std::uint64_t transfer_id = 0;
  std::string src_path;
  std::optional<std::uint64_t> resume_from_offset;
  bool operator==(const StartDownload&) const = default;
};
struct CancelTransfer {
  std::uint64_t transfer_id = 0;
  bool operator==(const CancelTransfer&) const = default;
};
struct CreateClipboardPasteDir {
  bool operator==(const CreateClipboardPasteDir&) const = default;
};
struct ListDirRecursive {
  std::string path;
  bool show_hidden = false;
  std::optional<std::uint32_t> max_entries;  // none: the executing side's bound
  std::optional<std::uint32_t> max_depth;    // none: no limit
  bool operator==(const ListDirRecursive&) const = default;
};
struct Delete {
  std::vector<std::string> paths;
  bool operator==(const Delete&) const = default;
};
struct Copy {
  std::vector<std::string> src_paths;
  std::string dest_dir;
  bool operator==(const Copy&) const = default;
};
struct Rename {
  std::string from_path;
  std::string to_path;
  bool operator==(const Rename&) const = default;
};
// Catch-all: any "kind" this side does not know, "Unknown" included.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace file_op

struct FileOp : std::variant<file_op::ListDir, file_op::GetHomeDir, file_op::MakeDir, file_op::StartUpload,
                             file_op::FinalizeUpload, file_op::StartDownload, file_op::CancelTransfer,
                             file_op::CreateClipboardPasteDir, file_op::ListDirRecursive, file_op::Delete,
                             file_op::Copy, file_op::Rename, file_op::Unknown> {
  using variant::variant;
};

struct FileOpRequest {
  std::uint64_t request_id = 0;  // echoed by the FileOpResponse
  FileOp op;
  bool operator==(const FileOpRequest&) const = default;
};

// Reads the buffered value of a `req` field (object or [request_id, op]). Throws
// json::JsonError; the caller fails the enclosing message with it.
FileOpRequest deserialize_file_op_request(const json::Content& value);
// The variant index selected by a buffered "kind" value: one of the twelve names or an
// index 0..11; any other text or index selects Unknown (12). Throws json::JsonError
// ("variant identifier") for any other JSON kind.
std::size_t deserialize_file_op_tag(const json::Content& value);
// Writes the field "req" with the request into an object the caller has opened. Cannot fail.
void serialize_file_op_request(json::Writer& w, const FileOpRequest& req);

}  // namespace brimvale::proto
