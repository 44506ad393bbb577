#pragma once
// Messages of the viewer's file-operation stream (one JSON document per sealed frame):
// FileStreamClient from the viewer (the host only decodes it) and FileStreamServer to the
// viewer (the host only encodes it). Byte fields are padded standard base64, read by the
// strict canonical reader. JSON: {"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"QQ=="}.
// Values own their texts and lists. Encoders and decoders are pure functions: any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "brimvale/base/bytes.hpp"
#include "brimvale/proto/file_op.hpp"
#include "brimvale/proto/file_op_result.hpp"

namespace brimvale::proto {

namespace file_stream_client {
struct Hello {
  bool operator==(const Hello&) const = default;
};
// Answered by a Response with the same request_id.
struct Request {
  FileOpRequest req;
  bool operator==(const Request&) const = default;
};
struct UploadChunk {
  std::uint64_t transfer_id = 0;
  std::uint64_t offset = 0;  // position of the data in the file
  Bytes bytes;
  bool operator==(const UploadChunk&) const = default;
};
// Credit for a download, in bytes (a number here, not base64).
struct DownloadCredit {
  std::uint64_t transfer_id = 0;
  std::uint64_t bytes = 0;
  bool operator==(const DownloadCredit&) const = default;
};
struct ClipboardImage {
  Bytes png;
  bool operator==(const ClipboardImage&) const = default;
};
// Catch-all: any "kind" this side does not know.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace file_stream_client

struct FileStreamClient
    : std::variant<file_stream_client::Hello, file_stream_client::Request, file_stream_client::UploadChunk,
                   file_stream_client::DownloadCredit, file_stream_client::ClipboardImage,
                   file_stream_client::Unknown> {
  using variant::variant;
};

namespace file_stream_server {
struct Hello {
  bool operator==(const Hello&) const = default;
};
struct Response {
  FileOpResponse resp;
  bool operator==(const Response&) const = default;
};
// The upload's data is written through `written_through`.
struct UploadAck {
  std::uint64_t transfer_id = 0;
  std::uint64_t written_through = 0;
  bool operator==(const UploadAck&) const = default;
};
struct DownloadChunk {
  std::uint64_t transfer_id = 0;
  std::uint64_t offset = 0;
  Bytes bytes;
  bool eof = false;  // the file ends with this chunk
  bool operator==(const DownloadChunk&) const = default;
};
// 0 (none) to 255 (highest).
struct Pressure {
  std::uint8_t level = 0;
  bool operator==(const Pressure&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace file_stream_server

struct FileStreamServer
    : std::variant<file_stream_server::Hello, file_stream_server::Response, file_stream_server::UploadAck,
                   file_stream_server::DownloadChunk, file_stream_server::Pressure, file_stream_server::Unknown> {
  using variant::variant;
};

// Decodes one message from an opened frame's plaintext; blanks may follow the value.
// Throws json::JsonError (a base64 fault carries the strict reader's text).
FileStreamClient decode_file_stream_client(std::string_view json);

// Compact JSON, the plaintext of one sealed frame. Cannot fail.
std::string encode(const FileStreamServer& msg);

}  // namespace brimvale::proto
