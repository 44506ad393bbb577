#pragma once
// The JSON tables of file_op_result.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of file_op_result.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/proto/file_op_result.hpp"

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
