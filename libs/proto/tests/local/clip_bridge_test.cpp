#include <gtest/gtest.h>

#include "brimvale/proto/clip_bridge.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "test_support.hpp"

namespace brimvale::proto {
namespace {

using testing::decode_error;
using testing::ErrorCase;

TEST(ClipBridge, GoldenEncodingsOfEveryVariant) {
  const std::pair<ClipboardBridgeEvent, std::string_view> events[] = {
      {clip_bridge_event::Hello{4242, 1}, R"({"Hello":{"pid":4242,"session_id":1}})"},
      {clip_bridge_event::ClipboardFileList{}, R"({"ClipboardFileList":{"files":[]}})"},
      {clip_bridge_event::ClipboardFileList{{{"a.txt", "C:\\Users\\a\\a.txt", 3}, {"b", "C:\\b", 5000000000u}}},
       R"({"ClipboardFileList":{"files":[{"name":"a.txt","path":"C:\\Users\\a\\a.txt","size":3},)"
       R"({"name":"b","path":"C:\\b","size":5000000000}]}})"},
  };
  for (const auto& [value, text] : events) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(decode<ClipboardBridgeEvent>(text), value) << text;
  }
  const std::pair<ClipboardBridgeCommand, std::string_view> commands[] = {
      {clip_bridge_command::SetClipboardFiles{{"C:\\a.txt"}}, R"({"SetClipboardFiles":{"paths":["C:\\a.txt"]}})"},
      {clip_bridge_command::SetClipboardFiles{}, R"({"SetClipboardFiles":{"paths":[]}})"},
      {clip_bridge_command::Shutdown{}, R"("Shutdown")"},
  };
  for (const auto& [value, text] : commands) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(decode<ClipboardBridgeCommand>(text), value) << text;
  }
}

TEST(ClipBridge, LenientReadsThatStillDecode) {
  EXPECT_EQ(decode<ClipboardBridgeEvent>(R"( {"Hello":{"session_id":2,"pid":1,"exe":"x"}} )"),
            ClipboardBridgeEvent(clip_bridge_event::Hello{1, 2}));
  EXPECT_EQ(decode<ClipboardBridgeEvent>(R"({"Hello":[7,0]})"),
            ClipboardBridgeEvent(clip_bridge_event::Hello{7, 0}));
  EXPECT_EQ(decode<ClipboardBridgeEvent>(R"({"ClipboardFileList":[[]]})"),
            ClipboardBridgeEvent(clip_bridge_event::ClipboardFileList{}));
  // Entries in any key order, with unknown keys, or as arrays; escapes resolved.
  EXPECT_EQ(decode<ClipboardBridgeEvent>(
                R"({"ClipboardFileList":{"files":[{"size":1,"x":{},"path":"C:\\a\\b","name":"b"},["c","C:\\c",0]]}})"),
            ClipboardBridgeEvent(clip_bridge_event::ClipboardFileList{{{"b", "C:\\a\\b", 1}, {"c", "C:\\c", 0}}}));
}

TEST(ClipBridge, DecodeErrorsCarryThePosition) {
  const ErrorCase events[] = {
      {R"({"Hello":{"pid":1}})", "missing field `session_id` at line 1 column 18"},
      {R"({"Hello":{"pid":4294967296,"session_id":1}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"Hello":{"pid":-1,"session_id":1}})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"hello":{"pid":1,"session_id":1}})",
       "unknown variant `hello`, expected `Hello` or `ClipboardFileList` at line 1 column 8"},
      {R"({"Shutdown":{}})", "unknown variant `Shutdown`, expected `Hello` or `ClipboardFileList` at line 1 column 11"},
      {R"({"ClipboardFileList":{"files":[{"name":"a","path":"b"}]}})", "missing field `size` at line 1 column 54"},
      {R"({"ClipboardFileList":{"files":null}})", "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"ClipboardFileList":{}})", "missing field `files` at line 1 column 23"},
      {R"(5)", "expected value at line 1 column 1"},
  };
  for (const auto& c : events) EXPECT_EQ(decode_error<ClipboardBridgeEvent>(c.input), c.expected) << c.input;

  const ErrorCase commands[] = {
      {R"({"SetClipboardFiles":{"paths":"C:\\a"}})",
       "invalid type: string \"C:\\\\a\", expected a sequence at line 1 column 37"},
      {R"("shutdown")", "unknown variant `shutdown`, expected `SetClipboardFiles` or `Shutdown` at line 1 column 10"},
      {R"("SetClipboardFiles")", "invalid type: unit variant, expected struct variant"},
  };
  for (const auto& c : commands) EXPECT_EQ(decode_error<ClipboardBridgeCommand>(c.input), c.expected) << c.input;
}

TEST(ClipBridge, IdentifierMatcherFromText) {
  json::TextReader r(R"("ClipboardFileList")");
  EXPECT_EQ(deserialize_clip_bridge_identifiers(r), 1u);
  json::TextReader number("1");
  try {
    deserialize_clip_bridge_identifiers(number);
    FAIL();
  } catch (const json::JsonError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `1`, expected variant identifier at line 1 column 1");
  }
}

TEST(ClipBridge, DiagnosticFormsShowCountsOfFileLists) {
  EXPECT_EQ(debug_form(ClipboardBridgeEvent{clip_bridge_event::Hello{1, 2}}), "Hello { pid: 1, session_id: 2 }");
  EXPECT_EQ(debug_form(ClipboardBridgeEvent{clip_bridge_event::ClipboardFileList{{{"a", "b", 1}, {"c", "d", 2}}}}),
            "ClipboardFileList { files: <2 items> }");
  EXPECT_EQ(debug_form(ClipboardBridgeCommand{clip_bridge_command::Shutdown{}}), "Shutdown");
}

}  // namespace
}  // namespace brimvale::proto
