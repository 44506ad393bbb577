#pragma once
// The JSON tables of file_stream.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of file_stream.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/base/json/wire_types.hpp"
#include "brimvale/proto/file_stream.hpp"
#include "brimvale/proto/tables/file_op.hpp"
#include "brimvale/proto/tables/file_op_result.hpp"

namespace brimvale::json {

template <>
struct Record<proto::file_stream_client::Request> {
  static constexpr std::string_view name = "Request";
  static constexpr auto fields = std::tuple{field("req", &proto::file_stream_client::Request::req)};
};
template <>
struct Record<proto::file_stream_client::UploadChunk> {
  static constexpr std::string_view name = "UploadChunk";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &proto::file_stream_client::UploadChunk::transfer_id),
                 field("offset", &proto::file_stream_client::UploadChunk::offset),
                 field("bytes", &proto::file_stream_client::UploadChunk::bytes).with<Base64Strict>()};
};
template <>
struct Record<proto::file_stream_client::DownloadCredit> {
  static constexpr std::string_view name = "DownloadCredit";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &proto::file_stream_client::DownloadCredit::transfer_id),
                 field("bytes", &proto::file_stream_client::DownloadCredit::bytes)};
};
template <>
struct Record<proto::file_stream_client::ClipboardImage> {
  static constexpr std::string_view name = "ClipboardImage";
  static constexpr auto fields =
      std::tuple{field("png", &proto::file_stream_client::ClipboardImage::png).with<Base64Strict>()};
};

template <>
struct Enum<proto::FileStreamClient> {
  static constexpr std::string_view name = "FileStreamClient";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 6> names{"Hello",          "Request",        "UploadChunk",
                                                         "DownloadCredit", "ClipboardImage", "Unknown"};
  static constexpr int catch_all = 5;
};

template <>
struct Record<proto::file_stream_server::Response> {
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::tuple{field("resp", &proto::file_stream_server::Response::resp)};
};
template <>
struct Record<proto::file_stream_server::UploadAck> {
  static constexpr std::string_view name = "UploadAck";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &proto::file_stream_server::UploadAck::transfer_id),
                 field("written_through", &proto::file_stream_server::UploadAck::written_through)};
};
template <>
struct Record<proto::file_stream_server::DownloadChunk> {
  static constexpr std::string_view name = "DownloadChunk";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &proto::file_stream_server::DownloadChunk::transfer_id),
                 field("offset", &proto::file_stream_server::DownloadChunk::offset),
                 field("bytes", &proto::file_stream_server::DownloadChunk::bytes).with<Base64Strict>(),
                 field("eof", &proto::file_stream_server::DownloadChunk::eof)};
};
template <>
struct Record<proto::file_stream_server::Pressure> {
  static constexpr std::string_view name = "Pressure";
  static constexpr auto fields = std::tuple{field("level", &proto::file_stream_server::Pressure::level)};
};

template <>
struct Enum<proto::FileStreamServer> {
  static constexpr std::string_view name = "FileStreamServer";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 6> names{"Hello",    "Response", "UploadAck",
                                                         "DownloadChunk", "Pressure", "Unknown"};
  static constexpr int catch_all = 5;
};

}  // namespace brimvale::json
