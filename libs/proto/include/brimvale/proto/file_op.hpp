#pragma once
// File operations a viewer asks of the host (FileOp), paired with the viewer's request
// number (FileOpRequest). The service decodes them from the viewer's file-operation stream
// and encodes them again for the capture agent; an operation it does not know travels on
// as Unknown. JSON: {"request_id":7,"op":{"kind":"ListDir","path":"C:\\","show_hidden":false}}.
// Values own their texts and lists. Encoders and decoders are pure functions: any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "brimvale/base/json/codec.hpp"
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

namespace brimvale::json {

template <>
struct Record<proto::file_op::ListDir> {
  static constexpr std::string_view name = "ListDir";
  static constexpr auto fields = std::tuple{field("path", &proto::file_op::ListDir::path),
                                            field("show_hidden", &proto::file_op::ListDir::show_hidden)};
};
template <>
struct Record<proto::file_op::MakeDir> {
  static constexpr std::string_view name = "MakeDir";
  static constexpr auto fields = std::tuple{field("path", &proto::file_op::MakeDir::path)};
};
template <>
struct Record<proto::file_op::StartUpload> {
  static constexpr std::string_view name = "StartUpload";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &proto::file_op::StartUpload::transfer_id),
                 field("dest_path", &proto::file_op::StartUpload::dest_path),
                 field("total_size", &proto::file_op::StartUpload::total_size),
                 field("mtime_unix_seconds", &proto::file_op::StartUpload::mtime_unix_seconds),
                 field("resume_from_offset", &proto::file_op::StartUpload::resume_from_offset)};
};
template <>
struct Record<proto::file_op::FinalizeUpload> {
  static constexpr std::string_view name = "FinalizeUpload";
  static constexpr auto fields = std::tuple{field("transfer_id", &proto::file_op::FinalizeUpload::transfer_id)};
};
template <>
struct Record<proto::file_op::StartDownload> {
  static constexpr std::string_view name = "StartDownload";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &proto::file_op::StartDownload::transfer_id),
                 field("src_path", &proto::file_op::StartDownload::src_path),
                 field("resume_from_offset", &proto::file_op::StartDownload::resume_from_offset)};
};
template <>
struct Record<proto::file_op::CancelTransfer> {
  static constexpr std::string_view name = "CancelTransfer";
  static constexpr auto fields = std::tuple{field("transfer_id", &proto::file_op::CancelTransfer::transfer_id)};
};
template <>
struct Record<proto::file_op::ListDirRecursive> {
  static constexpr std::string_view name = "ListDirRecursive";
  static constexpr auto fields = std::tuple{field("path", &proto::file_op::ListDirRecursive::path),
                                            field("show_hidden", &proto::file_op::ListDirRecursive::show_hidden),
                                            field("max_entries", &proto::file_op::ListDirRecursive::max_entries),
                                            field("max_depth", &proto::file_op::ListDirRecursive::max_depth)};
};
template <>
struct Record<proto::file_op::Delete> {
  static constexpr std::string_view name = "Delete";
  static constexpr auto fields = std::tuple{field("paths", &proto::file_op::Delete::paths)};
};
template <>
struct Record<proto::file_op::Copy> {
  static constexpr std::string_view name = "Copy";
  static constexpr auto fields =
      std::tuple{field("src_paths", &proto::file_op::Copy::src_paths), field("dest_dir", &proto::file_op::Copy::dest_dir)};
};
template <>
struct Record<proto::file_op::Rename> {
  static constexpr std::string_view name = "Rename";
  static constexpr auto fields = std::tuple{field("from_path", &proto::file_op::Rename::from_path),
                                            field("to_path", &proto::file_op::Rename::to_path)};
};

template <>
struct Enum<proto::FileOp> {
  static constexpr std::string_view name = "FileOp";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 13> names{
      "ListDir",        "GetHomeDir", "MakeDir", "StartUpload",
      "FinalizeUpload", "StartDownload", "CancelTransfer", "CreateClipboardPasteDir",
      "ListDirRecursive", "Delete",   "Copy",    "Rename",
      "Unknown"};
  static constexpr int catch_all = 12;
};

template <>
struct Record<proto::FileOpRequest> {
  static constexpr std::string_view name = "FileOpRequest";
  static constexpr auto fields =
      std::tuple{field("request_id", &proto::FileOpRequest::request_id), field("op", &proto::FileOpRequest::op)};
};

}  // namespace brimvale::json
