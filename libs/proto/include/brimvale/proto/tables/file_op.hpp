#pragma once
// The JSON tables of file_op.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of file_op.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/proto/file_op.hpp"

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
