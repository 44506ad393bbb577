#include <gtest/gtest.h>

#include <functional>

#include "brimvale/proto/nested_readers.hpp"
#include "test_support.hpp"

namespace brimvale::proto {
namespace {

using testing::ErrorCase;

// The error text of reading `text` (parsed into buffered content first) with `reader`.
template <class F>
std::string content_error(std::string_view text, F&& reader) {
  const json::Content value = json::from_json<json::Content>(text);
  try {
    (void)reader(value);
  } catch (const json::JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

std::string text_error(std::string_view text) {
  json::TextReader r(text);
  try {
    (void)deserialize_clipboard_file_entries(r);
    r.end();
  } catch (const json::JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

constexpr std::string_view kMonitor =
    R"({"id":"1","name":"Dell","width":3840,"height":2160,"is_primary":true,"is_selected":false})";

TEST(MonitorListReader, AcceptedForms) {
  const auto list = deserialize_monitor_list(json::from_json<json::Content>(
      R"({"other":{"a":[1,{"b":[]}]},"monitors":[)" + std::string(kMonitor) + "]}"));
  ASSERT_EQ(list.monitors.size(), 1u);
  EXPECT_EQ(list.monitors[0].width, 3840u);
  EXPECT_TRUE(list.monitors[0].available_modes.empty()) << "absent available_modes is an empty list";
  EXPECT_TRUE(deserialize_monitor_list(json::from_json<json::Content>(R"({"monitors":[]})")).monitors.empty());
  const auto six = deserialize_monitor_info_list(json::from_json<json::Content>(R"([["1","n",1,2,false,true]])"));
  ASSERT_EQ(six.size(), 1u);
  EXPECT_TRUE(six[0].is_selected);
  EXPECT_TRUE(six[0].available_modes.empty());
  const auto modes = deserialize_monitor_info_list(
      json::from_json<json::Content>(R"([["1","n",1,2,false,true,[[800,600],{"height":480,"width":640}]]])"));
  EXPECT_EQ(modes[0].available_modes, (std::vector<DisplayMode>{{800, 600}, {640, 480}}));
}

TEST(MonitorListReader, ErrorTextsWithoutPosition) {
  const ErrorCase cases[] = {
      {R"({"monitors":[],"monitors":[]})", "duplicate field `monitors`"},
      {R"({})", "missing field `monitors`"},
      {R"([])", "invalid length 0, expected struct MonitorList with 1 element"},
      {R"([[],[]])", "invalid length 2, expected 1 element in sequence"},
      {R"({"monitors":{}})", "invalid type: map, expected a sequence"},
      {R"({"monitors":[["1","n",1,2,false]]})", "invalid length 5, expected struct MonitorInfo with 7 elements"},
      {R"({"monitors":[["1","n",1,2,false,true,[],0]]})", "invalid length 8, expected 7 elements in sequence"},
      {R"({"monitors":[{"id":"1","name":"n","width":-1,"height":1,"is_primary":true,"is_selected":true}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"monitors":[{"id":"1","name":"n","width":4294967296,"height":1,"is_primary":true,"is_selected":true}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"monitors":[{"id":"1","name":"n","width":1920.0,"height":1,"is_primary":true,"is_selected":true}]})",
       "invalid type: floating point `1920.0`, expected u32"},
      {R"({"monitors":[{"id":"1","name":"n","width":1,"height":1,"is_primary":1,"is_selected":true}]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"monitors":[{"id":"1","name":"n","width":1,"height":1,"is_primary":true,"is_selected":true,)"
       R"("available_modes":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"monitors":[{"id":"1","name":"n","width":1,"height":1,"is_primary":true,"is_selected":true,)"
       R"("available_modes":[{"width":800}]}]})",
       "missing field `height`"},
      {R"({"monitors":[{"id":1}]})", "invalid type: integer `1`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct MonitorList"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_error(c.input, [](const json::Content& v) { return deserialize_monitor_list(v); }), c.expected)
        << c.input;
  }
}

TEST(KeyModifiersReader, ObjectAndArrayForms) {
  EXPECT_EQ(deserialize_key_modifiers(json::from_json<json::Content>("[false,true,false,false]")),
            (KeyModifiers{false, true, false, false}));
  EXPECT_EQ(deserialize_key_modifiers(
                json::from_json<json::Content>(R"({"meta":true,"alt":false,"ctrl":false,"shift":true,"caps":1})")),
            (KeyModifiers{true, false, false, true}));
  const ErrorCase cases[] = {
      {R"({"shift":true,"ctrl":false,"alt":false})", "missing field `meta`"},
      {R"({"shift":true,"shift":true})", "duplicate field `shift`"},
      {R"([true,false,false])", "invalid length 3, expected struct KeyModifiers with 4 elements"},
      {R"({"shift":1,"ctrl":false,"alt":false,"meta":false})", "invalid type: integer `1`, expected a boolean"},
      {R"(null)", "invalid type: null, expected struct KeyModifiers"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_error(c.input, [](const json::Content& v) { return deserialize_key_modifiers(v); }), c.expected)
        << c.input;
  }
}

TEST(HostControlCmdTagMatcher, NamesPositionsAndTheCatchAll) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {R"("send_ctrl_alt_del")", 0}, {R"("reboot")", 3}, {R"("admit_viewer")", 19}, {"3", 3}, {"0", 0},
      {"19", 19}, {"20", 20}, {"99", 20}, {R"("Reboot")", 20}, {R"("lock_screen")", 20}, {R"("unknown")", 20},
  };
  for (const auto& [text, index] : cases) {
    EXPECT_EQ(deserialize_host_control_cmd_tag(json::from_json<json::Content>(text)), index) << text;
  }
  const ErrorCase errors[] = {
      {"true", "invalid type: boolean `true`, expected variant identifier"},
      {"-1", "invalid type: integer `-1`, expected variant identifier"},
      {"1.5", "invalid type: floating point `1.5`, expected variant identifier"},
      {"null", "invalid type: null, expected variant identifier"},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(content_error(c.input, [](const json::Content& v) { return deserialize_host_control_cmd_tag(v); }),
              c.expected)
        << c.input;
  }
}

TEST(ClipboardFileEntriesReader, BothInstancesAcceptTheSameLists) {
  const std::string_view lists[] = {
      R"([])",
      R"([{"size":2,"extra":[1,{}],"path":"C:\\dir\\a.txt","name":"a.txt"}])",
      R"([["a.txt","C:\\dir\\a.txt",2]])",
      R"([{"name":"big","path":"p","size":18446744073709551615}])",
  };
  for (auto text : lists) {
    json::TextReader r(text);
    const auto from_text = deserialize_clipboard_file_entries(r);
    r.end();
    EXPECT_EQ(from_text, deserialize_clipboard_file_entries(json::from_json<json::Content>(text))) << text;
  }
  json::TextReader r(R"([{"name":"a.txt","path":"C:\\dir\\a.txt","size":2}])");
  EXPECT_EQ(deserialize_clipboard_file_entries(r).at(0).path, "C:\\dir\\a.txt") << "escapes resolved";
}

TEST(ClipboardFileEntriesReader, ErrorTextsOfBothInstances) {
  struct Case {
    std::string_view input;
    std::string_view from_text;
    std::string_view from_content;
  };
  const Case cases[] = {
      {R"([{"name":"a","path":"b"}])", "missing field `size` at line 1 column 24", "missing field `size`"},
      {R"([{"size":1}])", "missing field `name` at line 1 column 11", "missing field `name`"},
      {R"([{"name":"a","path":"b","size":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 33",
       "invalid value: integer `-1`, expected u64"},
      {R"([{"name":"a","path":"b","size":2.5}])", "invalid type: floating point `2.5`, expected u64 at line 1 column 34",
       "invalid type: floating point `2.5`, expected u64"},
      {R"([{"name":"a","path":"b","size":"1"}])", "invalid type: string \"1\", expected u64 at line 1 column 34",
       "invalid type: string \"1\", expected u64"},
      {R"([["a","b"]])", "invalid length 2, expected struct ClipboardFileEntry with 3 elements at line 1 column 10",
       "invalid length 2, expected struct ClipboardFileEntry with 3 elements"},
      {R"([["a","b",1,2]])", "trailing characters at line 1 column 13", "invalid length 4, expected 3 elements in sequence"},
      {R"([5])", "invalid type: integer `5`, expected struct ClipboardFileEntry at line 1 column 2",
       "invalid type: integer `5`, expected struct ClipboardFileEntry"},
      {R"(null)", "invalid type: null, expected a sequence at line 1 column 4", "invalid type: null, expected a sequence"},
      {R"({"name":"a"})", "invalid type: map, expected a sequence at line 1 column 0",
       "invalid type: map, expected a sequence"},
      {R"([{"name":"a","path":"b","size":1,"name":"c"}])", "duplicate field `name` at line 1 column 39",
       "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error(c.input), c.from_text) << c.input;
    EXPECT_EQ(content_error(c.input, [](const json::Content& v) { return deserialize_clipboard_file_entries(v); }),
              c.from_content)
        << c.input;
  }
  EXPECT_EQ(text_error(R"([["a","b",1,]])"), "trailing comma at line 1 column 13");
}

}  // namespace
}  // namespace brimvale::proto
