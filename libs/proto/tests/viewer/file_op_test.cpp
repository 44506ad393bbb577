#include <gtest/gtest.h>

#include <utility>

#include "brimvale/proto/tables/file_op.hpp"
#include "viewer_test_support.hpp"

namespace brimvale::proto {
namespace {

using viewer_test::buffered;
using viewer_test::error_of;
using viewer_test::ErrorCase;

FileOpRequest read_request(std::string_view text) { return deserialize_file_op_request(buffered(text)); }

// What the agent writer produces: the command's tag, then the "req" field.
std::string as_agent_command(const FileOpRequest& req) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("kind");
  w.string("file_op");
  serialize_file_op_request(w, req);
  w.end_object();
  return out;
}

TEST(FileOp, EveryVariantRoundTripsThroughItsGoldenText) {
  const std::pair<FileOp, std::string_view> cases[] = {
      {file_op::ListDir{"C:\\Users", true}, R"({"kind":"ListDir","path":"C:\\Users","show_hidden":true})"},
      {file_op::GetHomeDir{}, R"({"kind":"GetHomeDir"})"},
      {file_op::MakeDir{"D:\\new \"dir\""}, R"({"kind":"MakeDir","path":"D:\\new \"dir\""})"},
      {file_op::StartUpload{1, "C:\\f.bin", 1048576, -86400, std::nullopt},
       R"({"kind":"StartUpload","transfer_id":1,"dest_path":"C:\\f.bin","total_size":1048576,"mtime_unix_seconds":-86400,"resume_from_offset":null})"},
      {file_op::StartUpload{2, "x", 0, 0, 0},
       R"({"kind":"StartUpload","transfer_id":2,"dest_path":"x","total_size":0,"mtime_unix_seconds":0,"resume_from_offset":0})"},
      {file_op::FinalizeUpload{18446744073709551615u}, R"({"kind":"FinalizeUpload","transfer_id":18446744073709551615})"},
      {file_op::StartDownload{3, "C:\\f.bin", 4096},
       R"({"kind":"StartDownload","transfer_id":3,"src_path":"C:\\f.bin","resume_from_offset":4096})"},
      {file_op::StartDownload{3, "C:\\f.bin", std::nullopt},
       R"({"kind":"StartDownload","transfer_id":3,"src_path":"C:\\f.bin","resume_from_offset":null})"},
      {file_op::CancelTransfer{4}, R"({"kind":"CancelTransfer","transfer_id":4})"},
      {file_op::CreateClipboardPasteDir{}, R"({"kind":"CreateClipboardPasteDir"})"},
      {file_op::ListDirRecursive{"C:\\", false, 500, std::nullopt},
       R"({"kind":"ListDirRecursive","path":"C:\\","show_hidden":false,"max_entries":500,"max_depth":null})"},
      {file_op::ListDirRecursive{"C:\\", true, std::nullopt, std::nullopt},
       R"({"kind":"ListDirRecursive","path":"C:\\","show_hidden":true,"max_entries":null,"max_depth":null})"},
      {file_op::ListDirRecursive{"/", true, 4294967295u, 0},
       R"({"kind":"ListDirRecursive","path":"/","show_hidden":true,"max_entries":4294967295,"max_depth":0})"},
      {file_op::Delete{}, R"({"kind":"Delete","paths":[]})"},
      {file_op::Delete{{"a", "C:\\b"}}, R"({"kind":"Delete","paths":["a","C:\\b"]})"},
      {file_op::Copy{{"a", "b"}, "C:\\dest"}, R"({"kind":"Copy","src_paths":["a","b"],"dest_dir":"C:\\dest"})"},
      {file_op::Rename{"C:\\a", "C:\\b"}, R"({"kind":"Rename","from_path":"C:\\a","to_path":"C:\\b"})"},
      {file_op::Unknown{}, R"({"kind":"Unknown"})"},
  };
  for (const auto& [op, text] : cases) {
    const std::string request = std::string(R"({"request_id":7,"op":)") + std::string(text) + "}";
    const FileOpRequest value{7, op};
    EXPECT_EQ(json::to_json(value), request);
    EXPECT_EQ(read_request(request), value) << request;
    EXPECT_EQ(as_agent_command(value), std::string(R"({"kind":"file_op","req":)") + request + "}");
  }
}

TEST(FileOp, KeyOrderUnknownTagsNumericTagsAndAbsentOptionals) {
  EXPECT_EQ(read_request(R"({"note":"x","op":{"show_hidden":false,"path":"C:\\","kind":"ListDir"},"request_id":7})"),
            (FileOpRequest{7, file_op::ListDir{"C:\\", false}}));
  EXPECT_EQ(read_request(R"({"request_id":1,"op":{"kind":"GetHomeDir","path":"C:\\x"}})").op,
            FileOp(file_op::GetHomeDir{}));
  EXPECT_EQ(read_request(R"({"request_id":1,"op":{"kind":"MakeDir","path":"p","mode":493}})").op,
            FileOp(file_op::MakeDir{"p"}));
  for (std::string_view op : {R"({"kind":"listdir","path":"x"})", R"({"kind":""})",
                              R"({"kind":"Shred","path":"C:\\x","show_hidden":null})", R"({"kind":12})",
                              R"({"kind":40,"paths":[]})", R"({"kind":"Unknown","path":1})"}) {
    const std::string text = std::string(R"({"request_id":3,"op":)") + std::string(op) + "}";
    const FileOpRequest req = read_request(text);
    EXPECT_EQ(req.op, FileOp(file_op::Unknown{})) << text;
    EXPECT_EQ(json::to_json(req), R"({"request_id":3,"op":{"kind":"Unknown"}})") << text;
  }
  EXPECT_EQ(read_request(R"({"request_id":1,"op":{"kind":9,"paths":["a"]}})").op, FileOp(file_op::Delete{{"a"}}));
  EXPECT_EQ(read_request(R"([5,["GetHomeDir"]])"), (FileOpRequest{5, file_op::GetHomeDir{}}));
  EXPECT_EQ(read_request(R"([5,["StartUpload",1,"x",2,-1]])").op,
            FileOp(file_op::StartUpload{1, "x", 2, -1, std::nullopt}))
      << "a trailing optional may be left out of the array form";

  const auto upload = [](std::string_view extra) {
    const std::string text =
        std::string(R"({"request_id":1,"op":{"kind":"StartUpload","transfer_id":1,"dest_path":"d","total_size":2,"mtime_unix_seconds":-1)") +
        std::string(extra) + "}}";
    return std::get<file_op::StartUpload>(read_request(text).op);
  };
  EXPECT_EQ(upload("").resume_from_offset, std::nullopt);
  EXPECT_EQ(upload(R"(,"resume_from_offset":null)").resume_from_offset, std::nullopt);
  EXPECT_EQ(upload(R"(,"resume_from_offset":0)").resume_from_offset, 0u);
  EXPECT_EQ(upload("").mtime_unix_seconds, -1);
  const auto recursive = std::get<file_op::ListDirRecursive>(
      read_request(R"({"request_id":1,"op":{"kind":"ListDirRecursive","path":"p","show_hidden":true}})").op);
  EXPECT_EQ(recursive.max_entries, std::nullopt);
  EXPECT_EQ(recursive.max_depth, std::nullopt);
}

TEST(FileOp, TagResolution) {
  const std::pair<std::string_view, std::size_t> tags[] = {
      {R"("ListDir")", 0}, {R"("Rename")", 11}, {R"("Unknown")", 12}, {R"("rename")", 12}, {R"("")", 12},
      {"0", 0},            {"11", 11},          {"12", 12},           {"40", 12},
  };
  for (const auto& [text, index] : tags) EXPECT_EQ(deserialize_file_op_tag(buffered(text)), index) << text;
  const ErrorCase errors[] = {
      {"-1", "invalid type: integer `-1`, expected variant identifier"},
      {"1.0", "invalid type: floating point `1.0`, expected variant identifier"},
      {"null", "invalid type: null, expected variant identifier"},
      {"true", "invalid type: boolean `true`, expected variant identifier"},
      {"{}", "invalid type: map, expected variant identifier"},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(error_of([&] { return deserialize_file_op_tag(buffered(c.input)); }), c.expected) << c.input;
  }
}

TEST(FileOp, DecodeErrors) {
  const ErrorCase cases[] = {
      {R"({"request_id":-1,"op":{"kind":"GetHomeDir"}})", "invalid value: integer `-1`, expected u64"},
      {R"({"request_id":"7","op":{"kind":"GetHomeDir"}})", "invalid type: string \"7\", expected u64"},
      {R"({"request_id":1.5,"op":{"kind":"GetHomeDir"}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"request_id":18446744073709551616,"op":{"kind":"GetHomeDir"}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"request_id":1})", "missing field `op`"},
      {R"({"op":{"kind":"GetHomeDir"}})", "missing field `request_id`"},
      {R"({})", "missing field `request_id`"},
      {R"({"request_id":1,"request_id":1,"op":{"kind":"GetHomeDir"}})", "duplicate field `request_id`"},
      {R"({"request_id":1,"op":"GetHomeDir"})",
       "invalid type: string \"GetHomeDir\", expected internally tagged enum FileOp"},
      {R"("x")", "invalid type: string \"x\", expected struct FileOpRequest"},
      {R"([7])", "invalid length 1, expected struct FileOpRequest with 2 elements"},
      {R"([7,{"kind":"GetHomeDir"},1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"request_id":1,"op":{"path":"x"}})", "missing field `kind`"},
      {R"({"request_id":1,"op":{"kind":"GetHomeDir","kind":"GetHomeDir"}})", "duplicate field `kind`"},
      {R"({"request_id":1,"op":{"kind":true}})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"request_id":1,"op":{"kind":"ListDir","path":"C:\\"}})", "missing field `show_hidden`"},
      {R"({"request_id":1,"op":{"kind":"ListDir","path":"C:\\","show_hidden":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"request_id":1,"op":{"kind":"ListDir","path":null,"show_hidden":true}})",
       "invalid type: null, expected a string"},
      {R"({"request_id":1,"op":{"kind":"StartUpload","transfer_id":1,"dest_path":"d","total_size":2}})",
       "missing field `mtime_unix_seconds`"},
      {R"({"request_id":1,"op":{"kind":"StartUpload","transfer_id":1,"dest_path":"d","total_size":2,"mtime_unix_seconds":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"request_id":1,"op":{"kind":"StartUpload","transfer_id":1,"dest_path":"d","total_size":2,"mtime_unix_seconds":0,"resume_from_offset":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"request_id":1,"op":{"kind":"StartDownload","transfer_id":1}})", "missing field `src_path`"},
      {R"({"request_id":1,"op":{"kind":"CancelTransfer","transfer_id":"1"}})",
       "invalid type: string \"1\", expected u64"},
      {R"({"request_id":1,"op":{"kind":"FinalizeUpload","transfer_id":1,"transfer_id":2}})",
       "duplicate field `transfer_id`"},
      {R"({"request_id":1,"op":{"kind":"ListDirRecursive","path":"p","show_hidden":true,"max_entries":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"request_id":1,"op":{"kind":"ListDirRecursive","path":"p","show_hidden":true,"max_depth":2.0}})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"request_id":1,"op":{"kind":"Delete","paths":"a"}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"request_id":1,"op":{"kind":"Delete","paths":null}})", "invalid type: null, expected a sequence"},
      {R"({"request_id":1,"op":{"kind":"Copy","src_paths":[]}})", "missing field `dest_dir`"},
      {R"({"request_id":1,"op":{"kind":"Rename","from_path":"a"}})", "missing field `to_path`"},
      {R"({"request_id":1,"op":["StartUpload",1,"x",2]})",
       "invalid length 3, expected struct variant FileOp::StartUpload with 5 elements"},
      {R"({"request_id":1,"op":["GetHomeDir","x"]})", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { return read_request(c.input); }), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace brimvale::proto
