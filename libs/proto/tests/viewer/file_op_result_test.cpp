#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "brimvale/proto/tables/file_op_result.hpp"
#include "brimvale/proto/tables/file_stream.hpp"
#include "viewer_test_support.hpp"

namespace brimvale::proto {
namespace {

using viewer_test::buffered;
using viewer_test::error_of;
using viewer_test::ErrorCase;

FileOpResponse read_response(std::string_view text) { return deserialize_file_op_response(buffered(text)); }

TEST(FileOpResult, EveryVariantRoundTripsThroughItsGoldenText) {
  const std::pair<FileOpResult, std::string_view> cases[] = {
      {file_op_result::ListDir{"C:\\",
                               {DirEntry{"a.txt", DirEntryKind::File, 12, 1700000000, false, true},
                                DirEntry{"sub", DirEntryKind::Directory, 0, -1, true, false}}},
       R"({"kind":"ListDir","path":"C:\\","entries":[)"
       R"({"name":"a.txt","kind":"File","size":12,"modified_unix_seconds":1700000000,"is_hidden":false,"is_readonly":true},)"
       R"({"name":"sub","kind":"Directory","size":0,"modified_unix_seconds":-1,"is_hidden":true,"is_readonly":false}]})"},
      {file_op_result::ListDir{"C:\\empty", {}}, R"({"kind":"ListDir","path":"C:\\empty","entries":[]})"},
      {file_op_result::GetHomeDir{"C:\\Users\\a"}, R"({"kind":"GetHomeDir","path":"C:\\Users\\a"})"},
      {file_op_result::MakeDir{"C:\\n"}, R"({"kind":"MakeDir","path":"C:\\n"})"},
      {file_op_result::UploadStarted{1, 4096}, R"({"kind":"UploadStarted","transfer_id":1,"resume_offset":4096})"},
      {file_op_result::UploadFinalized{1}, R"({"kind":"UploadFinalized","transfer_id":1})"},
      {file_op_result::DownloadStarted{2, 18446744073709551615u, -1},
       R"({"kind":"DownloadStarted","transfer_id":2,"total_size":18446744073709551615,"mtime_unix_seconds":-1})"},
      {file_op_result::Cancelled{3}, R"({"kind":"Cancelled","transfer_id":3})"},
      {file_op_result::ClipboardPasteDir{"C:\\tmp\\paste-1"}, R"({"kind":"ClipboardPasteDir","dir":"C:\\tmp\\paste-1"})"},
      {file_op_result::ListDirRecursive{"C:\\",
                                        {RecursiveDirEntry{"sub\\x.lnk", DirEntryKind::Symlink, 5, 0, false, false},
                                         RecursiveDirEntry{"pipe", DirEntryKind::Other, 0, 1, false, true}},
                                        false},
       R"({"kind":"ListDirRecursive","path":"C:\\","entries":[)"
       R"({"rel_path":"sub\\x.lnk","kind":"Symlink","size":5,"modified_unix_seconds":0,"is_hidden":false,"is_readonly":false},)"
       R"({"rel_path":"pipe","kind":"Other","size":0,"modified_unix_seconds":1,"is_hidden":false,"is_readonly":true}],"truncated":false})"},
      {file_op_result::ListDirRecursive{"D:\\", {}, true},
       R"({"kind":"ListDirRecursive","path":"D:\\","entries":[],"truncated":true})"},
      {file_op_result::Deleted{3}, R"({"kind":"Deleted","count":3})"},
      {file_op_result::Copied{0}, R"({"kind":"Copied","count":0})"},
      {file_op_result::Renamed{"C:\\b"}, R"({"kind":"Renamed","path":"C:\\b"})"},
      {file_op_result::Error{FileErrorCode::NotADirectory, "not a directory"},
       R"({"kind":"Error","code":"NotADirectory","message":"not a directory"})"},
      {file_op_result::Error{FileErrorCode::PermissionDenied, "refused by host policy"},
       R"({"kind":"Error","code":"PermissionDenied","message":"refused by host policy"})"},
      {file_op_result::Unknown{}, R"({"kind":"Unknown"})"},
  };
  for (const auto& [result, text] : cases) {
    const std::string response = std::string(R"({"request_id":9,"result":)") + std::string(text) + "}";
    const FileOpResponse value{9, result};
    EXPECT_EQ(json::to_json(value), response);
    EXPECT_EQ(read_response(response), value) << response;
    EXPECT_EQ(encode(FileStreamServer{file_stream_server::Response{value}}),
              std::string(R"({"kind":"Response","resp":)") + response + "}");
  }
}

// The agent's reply passes through the service: a kind it does not know reaches the viewer
// as Unknown under the same request id, its fields dropped.
TEST(FileOpResult, UnknownResultIsReencodedAsUnknownUnderTheSameRequestId) {
  const FileOpResponse resp =
      read_response(R"({"result":{"path":"C:\\x","kind":"Moved","entries":[1,{"a":null}]},"request_id":42})");
  EXPECT_EQ(resp.request_id, 42u);
  EXPECT_EQ(resp.result, FileOpResult(file_op_result::Unknown{}));
  EXPECT_EQ(encode(FileStreamServer{file_stream_server::Response{resp}}),
            R"({"kind":"Response","resp":{"request_id":42,"result":{"kind":"Unknown"}}})");
  for (std::string_view kind : {R"("listDir")", R"("Unknown")", R"("")", "13", "99"}) {
    const std::string text = std::string(R"({"request_id":7,"result":{"kind":)") + std::string(kind) + R"(,"path":"x"}})";
    EXPECT_EQ(json::to_json(read_response(text)), R"({"request_id":7,"result":{"kind":"Unknown"}})") << text;
  }
}

TEST(FileOpResult, AcceptedForms) {
  EXPECT_EQ(read_response(R"({"request_id":1,"result":{"count":3,"kind":"Copied"}})").result,
            FileOpResult(file_op_result::Copied{3}));
  EXPECT_EQ(read_response(R"({"request_id":1,"result":{"kind":0,"path":"p","entries":[]}})").result,
            FileOpResult(file_op_result::ListDir{"p", {}}));
  EXPECT_EQ(read_response(R"([5,["GetHomeDir","/home/a"]])"), (FileOpResponse{5, file_op_result::GetHomeDir{"/home/a"}}));
  EXPECT_EQ(read_response(R"({"request_id":18446744073709551615,"result":{"kind":"Deleted","count":1}})").request_id,
            18446744073709551615u);
  EXPECT_EQ(read_response(R"({"request_id":1,"result":{"kind":"DownloadStarted","transfer_id":1,"total_size":0,"mtime_unix_seconds":-5}})")
                .result,
            FileOpResult(file_op_result::DownloadStarted{1, 0, -5}));
  const auto entries = deserialize_dir_entries(buffered(
      R"([{"owner":"x","name":"a","kind":{"Directory":null},"size":18446744073709551615,"modified_unix_seconds":-1,"is_hidden":false,"is_readonly":false},)"
      R"(["b","File",1,-9223372036854775808,true,true]])"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (DirEntry{"a", DirEntryKind::Directory, 18446744073709551615u, -1, false, false}));
  EXPECT_EQ(entries[1].modified_unix_seconds, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(deserialize_dir_entries(buffered("[]")).empty());
  EXPECT_EQ(deserialize_recursive_dir_entries(buffered(R"([["r/s","Other",0,0,false,false]])")).at(0).rel_path, "r/s");
}

TEST(FileOpResult, DecodeErrors) {
  const ErrorCase cases[] = {
      {R"({"request_id":1,"result":{"kind":"Deleted","count":3.0}})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"request_id":1,"result":{"kind":"Deleted"}})", "missing field `count`"},
      {R"({"request_id":1,"result":{"kind":"Renamed"}})", "missing field `path`"},
      {R"({"request_id":1,"result":{"kind":"Renamed","path":"a","path":"b"}})", "duplicate field `path`"},
      {R"({"request_id":1,"result":{"kind":"Error","code":"Busy","message":"m"}})",
       "unknown variant `Busy`, expected one of `NotFound`, `PermissionDenied`, `AlreadyExists`, `NotADirectory`, `Other`"},
      {R"({"request_id":1,"result":{"kind":"Error","code":"other","message":"m"}})",
       "unknown variant `other`, expected one of `NotFound`, `PermissionDenied`, `AlreadyExists`, `NotADirectory`, `Other`"},
      {R"({"request_id":1,"result":{"kind":"Error","code":"Other"}})", "missing field `message`"},
      {R"({"request_id":1,"result":{"kind":"DownloadStarted","transfer_id":1,"total_size":-5,"mtime_unix_seconds":0}})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"request_id":1,"result":{"kind":"DownloadStarted","transfer_id":1,"total_size":5,"mtime_unix_seconds":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"request_id":1,"result":{"kind":"ListDirRecursive","path":"p","entries":[]}})", "missing field `truncated`"},
      {R"({"request_id":1,"result":{"kind":"ListDirRecursive","path":"p","entries":[],"truncated":"false"}})",
       "invalid type: string \"false\", expected a boolean"},
      {R"({"request_id":1,"result":{"kind":"ListDir","path":"p","entries":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"request_id":1,"result":{"kind":"UploadStarted","transfer_id":1}})", "missing field `resume_offset`"},
      {R"({"result":{"kind":"Deleted","count":1}})", "missing field `request_id`"},
      {R"({"result":{"kind":"MakeDir"}})", "missing field `path`"},
      {R"({"request_id":1})", "missing field `result`"},
      {R"({})", "missing field `request_id`"},
      {R"({"request_id":1,"request_id":1,"result":{"kind":"Unknown"}})", "duplicate field `request_id`"},
      {R"({"request_id":18446744073709551616,"result":{"kind":"Unknown"}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"request_id":1,"result":"Deleted"})",
       "invalid type: string \"Deleted\", expected internally tagged enum FileOpResult"},
      {R"({"request_id":1,"result":{"count":1}})", "missing field `kind`"},
      {R"({"request_id":1,"result":{"kind":"Unknown","kind":"Unknown"}})", "duplicate field `kind`"},
      {R"({"request_id":1,"result":{"kind":-1}})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"request_id":1,"result":{"kind":null}})", "invalid type: null, expected variant identifier"},
      {R"({"request_id":1,"result":[]})", "missing field `kind`"},
      {R"({"request_id":1,"result":["Moved","x"]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"request_id":1,"result":["listDir","x"]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"request_id":1,"result":[13,"x"]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"request_id":1,"result":[99,"x"]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"request_id":1,"result":["Cancelled"]})",
       "invalid length 0, expected struct variant FileOpResult::Cancelled with 1 element"},
      {R"({"request_id":1,"result":["ListDir","p"]})",
       "invalid length 1, expected struct variant FileOpResult::ListDir with 2 elements"},
      {R"({"request_id":1,"result":["Deleted",1,2]})", "invalid length 2, expected 1 element in sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct FileOpResponse"},
      {R"([1])", "invalid length 1, expected struct FileOpResponse with 2 elements"},
      {R"([1,{"kind":"Unknown"},3])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { return read_response(c.input); }), c.expected) << c.input;
  }
}

// One bad entry loses the whole listing, and with it the whole reply.
TEST(DirEntry, DecodeErrors) {
  const std::string_view good = R"("size":1,"modified_unix_seconds":0,"is_hidden":false,"is_readonly":false)";
  const auto entry = [&](std::string_view name_and_kind) {
    return std::string("[") + "{" + std::string(name_and_kind) + "," + std::string(good) + "}]";
  };
  const ErrorCase flat[] = {
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"([{"name":"a","kind":"File","modified_unix_seconds":0,"is_readonly":false}])", "missing field `size`"},
      {R"([{"name":"a","kind":"File","size":-1,"modified_unix_seconds":0,"is_hidden":false,"is_readonly":false}])",
       "invalid value: integer `-1`, expected u64"},
      {R"([{"name":"a","kind":"File","size":1.0,"modified_unix_seconds":0,"is_hidden":false,"is_readonly":false}])",
       "invalid type: floating point `1.0`, expected u64"},
      {R"([{"name":"a","kind":"File","size":"10","modified_unix_seconds":0,"is_hidden":false,"is_readonly":false}])",
       "invalid type: string \"10\", expected u64"},
      {R"([{"name":"a","kind":"File","size":1,"modified_unix_seconds":0,"is_hidden":0,"is_readonly":false}])",
       "invalid type: integer `0`, expected a boolean"},
      {R"([{"name":"a","kind":"File","size":1,"modified_unix_seconds":9223372036854775808,"is_hidden":false,"is_readonly":false}])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([["a","File",1,0,false]])", "invalid length 5, expected struct DirEntry with 6 elements"},
      {R"([["a","File",1,0,false,false,1]])", "invalid length 7, expected 6 elements in sequence"},
      {R"([{"name":"a","name":"b"}])", "duplicate field `name`"},
  };
  for (const auto& c : flat) {
    EXPECT_EQ(error_of([&] { return deserialize_dir_entries(buffered(c.input)); }), c.expected) << c.input;
  }
  const ErrorCase kinds[] = {
      {R"("kind":"Junction")", "unknown variant `Junction`, expected one of `File`, `Directory`, `Symlink`, `Other`"},
      {R"("kind":"Device")", "unknown variant `Device`, expected one of `File`, `Directory`, `Symlink`, `Other`"},
      {R"("kind":"file")", "unknown variant `file`, expected one of `File`, `Directory`, `Symlink`, `Other`"},
      {R"("kind":{})", "invalid value: map, expected map with a single key"},
      {R"("kind":{"File":null,"Other":null})", "invalid value: map, expected map with a single key"},
      {R"("kind":1)", "invalid type: integer `1`, expected string or map"},
      {R"("kind":null)", "invalid type: null, expected string or map"},
  };
  for (const auto& c : kinds) {
    const std::string text = entry(std::string(R"("name":"a",)") + std::string(c.input));
    EXPECT_EQ(error_of([&] { return deserialize_dir_entries(buffered(text)); }), c.expected) << text;
    const std::string reply =
        std::string(R"({"request_id":1,"result":{"kind":"ListDir","path":"p","entries":)") + text + "}}";
    EXPECT_EQ(error_of([&] { return read_response(reply); }), c.expected) << reply;
  }
  EXPECT_EQ(error_of([] {
              return deserialize_recursive_dir_entries(buffered(R"([["r","File",1,0,false]])"));
            }),
            "invalid length 5, expected struct RecursiveDirEntry with 6 elements");
  EXPECT_EQ(error_of([] { return deserialize_recursive_dir_entries(buffered(R"([{"name":"a"}])")); }),
            "missing field `rel_path`");
}

TEST(FileOpResult, TagAndErrorCodeReaders) {
  const std::pair<std::string_view, std::size_t> tags[] = {
      {R"("ListDir")", 0}, {R"("Error")", 12}, {R"("Unknown")", 13}, {R"("Moved")", 13},
      {"0", 0},            {"12", 12},         {"13", 13},           {"99", 13},
  };
  for (const auto& [text, index] : tags) EXPECT_EQ(deserialize_file_op_result_tag(buffered(text)), index) << text;
  EXPECT_EQ(error_of([] { return deserialize_file_op_result_tag(buffered("-1")); }),
            "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(error_of([] { return deserialize_file_op_result_tag(buffered("{}")); }),
            "invalid type: map, expected variant identifier");

  EXPECT_EQ(deserialize_file_error_code(buffered(R"("AlreadyExists")")), FileErrorCode::AlreadyExists);
  EXPECT_EQ(deserialize_file_error_code(buffered(R"({"NotFound":null})")), FileErrorCode::NotFound);
  EXPECT_EQ(deserialize_file_error_code(buffered(R"({"Other":{}})")), FileErrorCode::Other);
  const ErrorCase codes[] = {
      {R"("Timeout")",
       "unknown variant `Timeout`, expected one of `NotFound`, `PermissionDenied`, `AlreadyExists`, `NotADirectory`, `Other`"},
      {"0", "invalid type: integer `0`, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Other":1})", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : codes) {
    EXPECT_EQ(error_of([&] { return deserialize_file_error_code(buffered(c.input)); }), c.expected) << c.input;
  }
}

TEST(DirEntryKind, FieldWriter) {
  const std::pair<DirEntryKind, std::string_view> cases[] = {
      {DirEntryKind::File, R"({"name":"a","kind":"File"})"},
      {DirEntryKind::Directory, R"({"name":"a","kind":"Directory"})"},
      {DirEntryKind::Symlink, R"({"name":"a","kind":"Symlink"})"},
      {DirEntryKind::Other, R"({"name":"a","kind":"Other"})"},
  };
  for (const auto& [kind, text] : cases) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("name");
    w.string("a");
    serialize_dir_entry_kind(w, kind);
    w.end_object();
    EXPECT_EQ(out, text);
  }
  std::string first;
  json::Writer w(first);
  w.begin_object();
  serialize_dir_entry_kind(w, DirEntryKind::Other);
  w.end_object();
  EXPECT_EQ(first, R"({"kind":"Other"})") << "no comma before the object's first field";
}

}  // namespace
}  // namespace brimvale::proto
