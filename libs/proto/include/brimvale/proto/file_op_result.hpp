#pragma once
// The answer to a file operation: FileOpResponse pairs the request's number with a
// FileOpResult. The capture agent writes it, the service decodes it completely and writes
// it again towards the viewer; a result kind the service does not know reaches the viewer
// as Unknown under the same request_id. No field is optional, defaulted or omitted.
// Values own their texts and lists. Encoders and decoders are pure functions: any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "brimvale/base/json/codec.hpp"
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

namespace brimvale::json {

template <>
struct StringEnum<proto::DirEntryKind> {
  static constexpr std::array<std::string_view, 4> names{"File", "Directory", "Symlink", "Other"};
  static constexpr int catch_all = -1;
};

template <>
struct StringEnum<proto::FileErrorCode> {
  static constexpr std::array<std::string_view, 5> names{"NotFound", "PermissionDenied", "AlreadyExists",
                                                         "NotADirectory", "Other"};
  static constexpr int catch_all = -1;
};

template <>
struct Record<proto::DirEntry> {
  static constexpr std::string_view name = "DirEntry";
  static constexpr auto fields =
      std::tuple{field("name", &proto::DirEntry::name), field("kind", &proto::DirEntry::kind),
                 field("size", &proto::DirEntry::size),
                 field("modified_unix_seconds", &proto::DirEntry::modified_unix_seconds),
                 field("is_hidden", &proto::DirEntry::is_hidden), field("is_readonly", &proto::DirEntry::is_readonly)};
};

template <>
struct Record<proto::RecursiveDirEntry> {
  static constexpr std::string_view name = "RecursiveDirEntry";
  static constexpr auto fields = std::tuple{
      field("rel_path", &proto::RecursiveDirEntry::rel_path), field("kind", &proto::RecursiveDirEntry::kind),
      field("size", &proto::RecursiveDirEntry::size),
      field("modified_unix_seconds", &proto::RecursiveDirEntry::modified_unix_seconds),
      field("is_hidden", &proto::RecursiveDirEntry::is_hidden),
      field("is_readonly", &proto::RecursiveDirEntry::is_readonly)};
};

template <>
struct Record<proto::file_op_result::ListDir> {
  static constexpr std::string_view name = "ListDir";
  static constexpr auto fields = std::tuple{field("path", &proto::file_op_result::ListDir::path),
                                            field("entries", &proto::file_op_result::ListDir::entries)};
};
template <>
struct Record<proto::file_op_result::GetHomeDir> {
  static constexpr std::string_view name = "GetHomeDir";
  static constexpr auto fields = std::tuple{field("path", &proto::file_op_result::GetHomeDir::path)};
};
template <>
struct Record<proto::file_op_result::MakeDir> {
  static constexpr std::string_view name = "MakeDir";
  static constexpr auto fields = std::tuple{field("path", &proto::file_op_result::MakeDir::path)};
};
template <>
struct Record<proto::file_op_result::UploadStarted> {
  static constexpr std::string_view name = "UploadStarted";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &proto::file_op_result::UploadStarted::transfer_id),
                 field("resume_offset", &proto::file_op_result::UploadStarted::resume_offset)};
};
template <>
struct Record<proto::file_op_result::UploadFinalized> {
  static constexpr std::string_view name = "UploadFinalized";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &proto::file_op_result::UploadFinalized::transfer_id)};
};
template <>
struct Record<proto::file_op_result::DownloadStarted> {
  static constexpr std::string_view name = "DownloadStarted";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &proto::file_op_result::DownloadStarted::transfer_id),
                 field("total_size", &proto::file_op_result::DownloadStarted::total_size),
                 field("mtime_unix_seconds", &proto::file_op_result::DownloadStarted::mtime_unix_seconds)};
};
template <>
struct Record<proto::file_op_result::Cancelled> {
  static constexpr std::string_view name = "Cancelled";
  static constexpr auto fields = std::tuple{field("transfer_id", &proto::file_op_result::Cancelled::transfer_id)};
};
template <>
struct Record<proto::file_op_result::ClipboardPasteDir> {
  static constexpr std::string_view name = "ClipboardPasteDir";
  static constexpr auto fields = std::tuple{field("dir", &proto::file_op_result::ClipboardPasteDir::dir)};
};
template <>
struct Record<proto::file_op_result::ListDirRecursive> {
  static constexpr std::string_view name = "ListDirRecursive";
  static constexpr auto fields =
      std::tuple{field("path", &proto::file_op_result::ListDirRecursive::path),
                 field("entries", &proto::file_op_result::ListDirRecursive::entries),
                 field("truncated", &proto::file_op_result::ListDirRecursive::truncated)};
};
template <>
struct Record<proto::file_op_result::Deleted> {
  static constexpr std::string_view name = "Deleted";
  static constexpr auto fields = std::tuple{field("count", &proto::file_op_result::Deleted::count)};
};
template <>
struct Record<proto::file_op_result::Copied> {
  static constexpr std::string_view name = "Copied";
  static constexpr auto fields = std::tuple{field("count", &proto::file_op_result::Copied::count)};
};
template <>
struct Record<proto::file_op_result::Renamed> {
  static constexpr std::string_view name = "Renamed";
  static constexpr auto fields = std::tuple{field("path", &proto::file_op_result::Renamed::path)};
};
template <>
struct Record<proto::file_op_result::Error> {
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{field("code", &proto::file_op_result::Error::code),
                                            field("message", &proto::file_op_result::Error::message)};
};

template <>
struct Enum<proto::FileOpResult> {
  static constexpr std::string_view name = "FileOpResult";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 14> names{
      "ListDir",   "GetHomeDir",        "MakeDir",          "UploadStarted", "UploadFinalized",
      "DownloadStarted", "Cancelled",   "ClipboardPasteDir", "ListDirRecursive", "Deleted",
      "Copied",    "Renamed",           "Error",            "Unknown"};
  static constexpr int catch_all = 13;
};

template <>
struct Record<proto::FileOpResponse> {
  static constexpr std::string_view name = "FileOpResponse";
  static constexpr auto fields = std::tuple{field("request_id", &proto::FileOpResponse::request_id),
                                            field("result", &proto::FileOpResponse::result)};
};

}  // namespace brimvale::json
