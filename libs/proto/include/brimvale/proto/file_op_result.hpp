#pragma once
// The answer to a file operation: FileOpResponse pairs the request's number with a
// FileOpResult. The capture agent writes it, the service decodes it completely and writes
// it again towards the viewer; a result kind the service does not know reaches the viewer
// as Unknown under the same request_id. No field is optional, defaulted or omitted.
// Values own their texts and lists. Encoders and decoders are pure functions: any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimvale/base/json/content.hpp"
#include "brimvale/base/json/writer.hpp"

namespace brimvale::proto {

// What a listing entry is; `Other` is an ordinary value, not a catch-all.
enum class DirEntryKind : std::uint8_t { File, Directory, Symlink, Other };

// Class of a failed operation; `Other` is an ordinary value, not a catch-all.
enum class FileErrorCode : std::uint8_t { NotFound, PermissionDenied, AlreadyExists, NotADirectory, Other };

struct DirEntry {
  std::string name;  // within the listed directory
  DirEntryKind kind = DirEntryKind::File;
  std::uint64_t size = 0;
  std::int64_t modified_unix_seconds = 0;  // -1 before the epoch
  bool is_hidden = false;                  // hidden or system attribute
  bool is_readonly = false;
  bool operator==(const DirEntry&) const = default;
};

struct RecursiveDirEntry {
  std::string rel_path;  // relative to the listed root
  DirEntryKind kind = DirEntryKind::File;
  std::uint64_t size = 0;
  std::int64_t modified_unix_seconds = 0;
  bool is_hidden = false;
  bool is_readonly = false;
  bool operator==(const RecursiveDirEntry&) const = default;
};

namespace file_op_result {
struct ListDir {
  std::string path;
  std::vector<DirEntry> entries;
  bool operator==(const ListDir&) const = default;
};
struct GetHomeDir {
  std::string path;
  bool operator==(const GetHomeDir&) const = default;
};
struct MakeDir {
  std::string path;
  bool operator==(const MakeDir&) const = default;
};
struct UploadStarted {
  std::uint64_t transfer_id = 0;
  std::uint64_t resume_offset = 0;
  bool operator==(const UploadStarted&) const = default;
};
struct UploadFinalized {
  std::uint64_t transfer_id = 0;
  bool operator==(const UploadFinalized&) const = default;
};
struct DownloadStarted {
  std::uint64_t transfer_id = 0;
  std::uint64_t total_size = 0;
  std::int64_t mtime_unix_seconds = 0;  // -1 before the epoch
  bool operator==(const DownloadStarted&) const = default;
};
struct Cancelled {
  std::uint64_t transfer_id = 0;
  bool operator==(const Cancelled&) const = default;
};
struct ClipboardPasteDir {
  std::string dir;
  bool operator==(const ClipboardPasteDir&) const = default;
};
struct ListDirRecursive {
  std::string path;
  std::vector<RecursiveDirEntry> entries;
  bool truncated = false;
  bool operator==(const ListDirRecursive&) const = default;
};
struct Deleted {
  std::uint64_t count = 0;
  bool operator==(const Deleted&) const = default;
};
struct Copied {
  std::uint64_t count = 0;
  bool operator==(const Copied&) const = default;
};
struct Renamed {
  std::string path;
  bool operator==(const Renamed&) const = default;
};
struct Error {
  FileErrorCode code = FileErrorCode::Other;
  std::string message;
  bool operator==(const Error&) const = default;
};
// Catch-all: any "kind" this side does not know; its fields are dropped.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace file_op_result

struct FileOpResult
    : std::variant<file_op_result::ListDir, file_op_result::GetHomeDir, file_op_result::MakeDir,
                   file_op_result::UploadStarted, file_op_result::UploadFinalized, file_op_result::DownloadStarted,
                   file_op_result::Cancelled, file_op_result::ClipboardPasteDir, file_op_result::ListDirRecursive,
                   file_op_result::Deleted, file_op_result::Copied, file_op_result::Renamed, file_op_result::Error,
                   file_op_result::Unknown> {
  using variant::variant;
};

struct FileOpResponse {
  std::uint64_t request_id = 0;
  FileOpResult result;
  bool operator==(const FileOpResponse&) const = default;
};

// Readers of buffered values (the agent event reader has parsed the whole event). Each
// throws json::JsonError, which fails the whole event.
FileOpResponse deserialize_file_op_response(const json::Content& value);
FileOpResult deserialize_file_op_result(const json::Content& value);
// A name or an index 0..13 (13 and above, and every unlisted name, select Unknown).
std::size_t deserialize_file_op_result_tag(const json::Content& value);
FileErrorCode deserialize_file_error_code(const json::Content& value);
std::vector<DirEntry> deserialize_dir_entries(const json::Content& value);
std::vector<RecursiveDirEntry> deserialize_recursive_dir_entries(const json::Content& value);

// Writes the field "kind" with the entry kind's name into an entry object the caller has
// opened. Cannot fail.
void serialize_dir_entry_kind(json::Writer& w, DirEntryKind kind);

}  // namespace brimvale::proto
