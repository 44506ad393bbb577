#include <gtest/gtest.h>

#include <utility>

#include "brimvale/proto/tables/file_stream.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "viewer_test_support.hpp"

namespace brimvale::proto {
namespace {

using viewer_test::error_of;
using viewer_test::ErrorCase;

TEST(FileStreamClient, EveryVariantRoundTripsThroughItsGoldenText) {
  const std::pair<FileStreamClient, std::string_view> cases[] = {
      {file_stream_client::Hello{}, R"({"kind":"Hello"})"},
      {file_stream_client::Request{FileOpRequest{1, file_op::ListDir{"C:\\", false}}},
       R"({"kind":"Request","req":{"request_id":1,"op":{"kind":"ListDir","path":"C:\\","show_hidden":false}}})"},
      {file_stream_client::Request{FileOpRequest{2, file_op::Unknown{}}},
       R"({"kind":"Request","req":{"request_id":2,"op":{"kind":"Unknown"}}})"},
      {file_stream_client::UploadChunk{5, 65536, Bytes{0, 1, 2, 255}},
       R"({"kind":"UploadChunk","transfer_id":5,"offset":65536,"bytes":"AAEC/w=="})"},
      {file_stream_client::UploadChunk{5, 0, Bytes{}}, R"({"kind":"UploadChunk","transfer_id":5,"offset":0,"bytes":""})"},
      {file_stream_client::DownloadCredit{5, 1048576}, R"({"kind":"DownloadCredit","transfer_id":5,"bytes":1048576})"},
      {file_stream_client::DownloadCredit{5, 0}, R"({"kind":"DownloadCredit","transfer_id":5,"bytes":0})"},
      {file_stream_client::ClipboardImage{Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}},
       R"({"kind":"ClipboardImage","png":"iVBORw0KGgo="})"},
      {file_stream_client::Unknown{}, R"({"kind":"Unknown"})"},
  };
  for (const auto& [msg, text] : cases) {
    EXPECT_EQ(peer::encode(msg), text);
    EXPECT_EQ(decode_file_stream_client(text), msg) << text;
  }
}

TEST(FileStreamServer, EveryVariantRoundTripsThroughItsGoldenText) {
  const std::pair<FileStreamServer, std::string_view> cases[] = {
      {file_stream_server::Hello{}, R"({"kind":"Hello"})"},
      {file_stream_server::Response{FileOpResponse{3, file_op_result::MakeDir{"C:\\n"}}},
       R"({"kind":"Response","resp":{"request_id":3,"result":{"kind":"MakeDir","path":"C:\\n"}}})"},
      {file_stream_server::Response{FileOpResponse{4, file_op_result::Unknown{}}},
       R"({"kind":"Response","resp":{"request_id":4,"result":{"kind":"Unknown"}}})"},
      {file_stream_server::UploadAck{5, 131072}, R"({"kind":"UploadAck","transfer_id":5,"written_through":131072})"},
      {file_stream_server::DownloadChunk{6, 0, Bytes{'A'}, false},
       R"({"kind":"DownloadChunk","transfer_id":6,"offset":0,"bytes":"QQ==","eof":false})"},
      {file_stream_server::DownloadChunk{6, 1, Bytes{}, true},
       R"({"kind":"DownloadChunk","transfer_id":6,"offset":1,"bytes":"","eof":true})"},
      {file_stream_server::Pressure{0}, R"({"kind":"Pressure","level":0})"},
      {file_stream_server::Pressure{255}, R"({"kind":"Pressure","level":255})"},
      {file_stream_server::Unknown{}, R"({"kind":"Unknown"})"},
  };
  for (const auto& [msg, text] : cases) {
    EXPECT_EQ(encode(msg), text);
    EXPECT_EQ(peer::decode_file_stream_server(text), msg) << text;
  }
  EXPECT_EQ(error_of([] { return peer::decode_file_stream_server(R"({"kind":"Pressure","level":256})"); }),
            "invalid value: integer `256`, expected u8");
}

TEST(FileStreamClient, AcceptedForms) {
  const FileStreamClient hello{file_stream_client::Hello{}};
  EXPECT_EQ(decode_file_stream_client(R"({"kind":"Hello","version":3,"x":[{}]})"), hello);
  EXPECT_EQ(decode_file_stream_client("{\"kind\":\"Hello\"}\n\t "), hello);
  for (std::string_view text : {R"({"kind":"Ping","bytes":1})", R"({"kind":"hello"})", R"({"kind":"UPLOADCHUNK"})"}) {
    EXPECT_EQ(decode_file_stream_client(text), FileStreamClient(file_stream_client::Unknown{})) << text;
  }
  EXPECT_EQ(decode_file_stream_client(R"({"bytes":"QQ==","kind":"UploadChunk","offset":7,"transfer_id":1})"),
            FileStreamClient(file_stream_client::UploadChunk{1, 7, Bytes{'A'}}));
  EXPECT_EQ(decode_file_stream_client(R"({"kind":"UploadChunk","transfer_id":18446744073709551615,"offset":0,"bytes":""})"),
            FileStreamClient(file_stream_client::UploadChunk{18446744073709551615u, 0, Bytes{}}));
  EXPECT_EQ(decode_file_stream_client(R"(["DownloadCredit",1,2])"),
            FileStreamClient(file_stream_client::DownloadCredit{1, 2}));
}

TEST(FileStreamClient, DecodeErrors) {
  const ErrorCase cases[] = {
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"transfer_id":1})", "missing field `kind` at line 1 column 17"},
      {R"({"kind":"Hello","kind":"Hello"})", "duplicate field `kind` at line 1 column 22"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum FileStreamClient at line 1 column 1"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"Hello"}x)", "trailing characters at line 1 column 17"},
      {R"({"kind":"UploadChunk","transfer_id":1,"bytes":""})", "missing field `offset`"},
      {R"({"kind":"UploadChunk","transfer_id":1,"offset":0})", "missing field `bytes`"},
      {R"({"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"QQ"})", "Invalid padding"},
      {R"({"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"QQ\n=="})", "Invalid symbol 10, offset 2."},
      {R"({"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"QR=="})", "Invalid last symbol 82, offset 1."},
      {R"({"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"QQ-_"})", "Invalid symbol 45, offset 2."},
      {R"({"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"Q"})", "Invalid input length."},
      {R"({"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":[65]})",
       "invalid type: sequence, expected a string"},
      {R"({"kind":"UploadChunk","transfer_id":1.0,"offset":0,"bytes":""})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"kind":"UploadChunk","transfer_id":"1","offset":0,"bytes":""})", "invalid type: string \"1\", expected u64"},
      {R"({"kind":"UploadChunk","transfer_id":1,"offset":-1,"bytes":""})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"DownloadCredit","transfer_id":1,"bytes":"QQ=="})", "invalid type: string \"QQ==\", expected u64"},
      {R"({"kind":"DownloadCredit","transfer_id":1,"bytes":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"kind":"DownloadCredit","bytes":1,"bytes":2,"transfer_id":1})", "duplicate field `bytes`"},
      {R"({"kind":"ClipboardImage","png":"iVBORw0KGgo"})", "Invalid padding"},
      {R"({"kind":"ClipboardImage"})", "missing field `png`"},
      {R"({"kind":"Request"})", "missing field `req`"},
      {R"({"kind":"Request","req":{"request_id":1}})", "missing field `op`"},
      {R"({"kind":"Request","req":{"request_id":1,"op":{"kind":"ListDir","path":"p"}}})",
       "missing field `show_hidden`"},
      {R"(["UploadChunk",1,2])", "invalid length 2, expected struct variant FileStreamClient::UploadChunk with 3 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { return decode_file_stream_client(c.input); }), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace brimvale::proto
