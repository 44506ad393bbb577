#include <gtest/gtest.h>

#include <utility>

#include "brimvale/proto/tables/viewer_state.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "viewer_test_support.hpp"

namespace brimvale::proto {
namespace {

using viewer_test::buffered;
using viewer_test::error_of;
using viewer_test::ErrorCase;

// Each record is encoded by the host and read back by the viewer's decoder.
TEST(ViewerState, RecordsRoundTripThroughTheirGoldenTexts) {
  const HostLockState locked{true};
  EXPECT_EQ(encode(locked), R"({"locked":true})");
  EXPECT_EQ(peer::decode_host_lock_state(encode(locked)), locked);

  const MonitorList monitors{{
      MonitorInfo{"\\\\.\\DISPLAY1", "Dell U2720Q", 3840, 2160, true, true, {{3840, 2160}, {1920, 1080}}},
      MonitorInfo{"2", "", 0, 0, false, false, {}},
  }};
  const std::string_view monitors_text =
      R"({"monitors":[{"id":"\\\\.\\DISPLAY1","name":"Dell U2720Q","width":3840,"height":2160,"is_primary":true,)"
      R"("is_selected":true,"available_modes":[{"width":3840,"height":2160},{"width":1920,"height":1080}]},)"
      R"({"id":"2","name":"","width":0,"height":0,"is_primary":false,"is_selected":false,"available_modes":[]}]})";
  EXPECT_EQ(encode(monitors), monitors_text);
  EXPECT_EQ(peer::decode_monitor_list(monitors_text), monitors);
  EXPECT_EQ(encode(MonitorList{}), R"({"monitors":[]})");

  const EncoderInfo encoder{"libx264", false};
  EXPECT_EQ(encode(encoder), R"({"backend":"libx264","hardware":false})");
  EXPECT_EQ(peer::decode_encoder_info(encode(encoder)), encoder);

  const CursorImage cursor{{137, 80, 78}, 4, 65535};
  EXPECT_EQ(encode(cursor), R"({"png":[137,80,78],"hotspot_x":4,"hotspot_y":65535})");
  EXPECT_EQ(peer::decode_cursor_image(encode(cursor)), cursor);

  const HostInfo host{"Windows", "10.0", 22631, "Pro", true};
  EXPECT_EQ(encode(host), R"({"os":"Windows","version":"10.0","build":22631,"edition":"Pro","has_wifi":true})");
  EXPECT_EQ(peer::decode_host_info(encode(host)), host);

  const ClipboardFileList files{{"a.txt", "C:\\Users\\a\\a.txt", 5000000000}, {"b", "/b", 0}};
  EXPECT_EQ(encode(files),
            R"([{"name":"a.txt","path":"C:\\Users\\a\\a.txt","size":5000000000},{"name":"b","path":"/b","size":0}])");
  EXPECT_EQ(peer::decode_clipboard_file_list(encode(files)), files);
  EXPECT_EQ(encode(ClipboardFileList{}), "[]");

  const std::pair<ControlState, std::string_view> controls[] = {
      {ControlState{true, std::nullopt, false}, R"({"has_control":true,"multi_viewer":false})"},
      {ControlState{false, "Ana", true}, R"({"has_control":false,"controller_name":"Ana","multi_viewer":true})"},
  };
  for (const auto& [value, text] : controls) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(peer::decode_control_state(text), value);
  }

  const std::pair<HostControlResult, std::string_view> results[] = {
      {HostControlResult{"reboot", std::nullopt}, R"({"cmd":"reboot","error":null})"},
      {HostControlResult{"set_input_disabled", "input blocking disabled by host policy"},
       R"({"cmd":"set_input_disabled","error":"input blocking disabled by host policy"})"},
  };
  for (const auto& [value, text] : results) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(peer::decode_host_control_result(text), value);
  }
}

TEST(ViewerState, ControlRequestAndJoinStateVariants) {
  const std::pair<ControlRequest, std::string_view> requests[] = {
      {control_request::Requested{7, "Ana"}, R"({"kind":"requested","requester":7,"requester_name":"Ana"})"},
      {control_request::Requested{0, std::nullopt}, R"({"kind":"requested","requester":0})"},
      {control_request::Denied{}, R"({"kind":"denied"})"},
  };
  for (const auto& [value, text] : requests) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(peer::decode_control_request(text), value);
  }
  const std::pair<JoinState, std::string_view> joins[] = {
      {join_state::Requested{2, "Bo"}, R"({"kind":"requested","requester":2,"requester_name":"Bo"})"},
      {join_state::Requested{2, std::nullopt}, R"({"kind":"requested","requester":2})"},
      {join_state::Pending{}, R"({"kind":"pending"})"},
      {join_state::Admitted{}, R"({"kind":"admitted"})"},
      {join_state::Denied{}, R"({"kind":"denied"})"},
      {join_state::Withdrawn{4294967295u}, R"({"kind":"withdrawn","requester":4294967295})"},
  };
  for (const auto& [value, text] : joins) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(peer::decode_join_state(text), value);
  }
  // Neither enum has a catch-all: the viewer refuses a tag it does not know.
  EXPECT_EQ(error_of([] { return peer::decode_join_state(R"({"kind":"Pending"})"); }),
            "unknown variant `Pending`, expected one of `requested`, `pending`, `admitted`, `denied`, `withdrawn` at "
            "line 1 column 17");
}

TEST(MonitorInfo, DecodingRules) {
  const auto read = [](std::string_view text) { return json::from_content<MonitorList>(buffered(text)); };
  const MonitorList one = read(
      R"({"extra":{"a":[1]},"monitors":[{"is_selected":false,"id":"1","name":"n","width":3840,"height":1,"is_primary":true,"mode":7}]})");
  ASSERT_EQ(one.monitors.size(), 1u);
  EXPECT_TRUE(one.monitors[0].available_modes.empty()) << "absent modes read as an empty list";
  EXPECT_EQ(one.monitors[0].width, 3840u);
  EXPECT_EQ(read(R"({"monitors":[["1","n",1,2,true,false]]})").monitors.at(0).height, 2u) << "array form, 6 values";
  EXPECT_TRUE(read(R"({"monitors":[]})").monitors.empty());

  const ErrorCase cases[] = {
      {R"({})", "missing field `monitors`"},
      {R"({"monitors":[],"monitors":[]})", "duplicate field `monitors`"},
      {R"({"monitors":null})", "invalid type: null, expected a sequence"},
      {R"({"monitors":[{"id":"1","name":"n","width":1,"height":1,"is_primary":true}]})",
       "missing field `is_selected`"},
      {R"({"monitors":[{"name":"n","width":1}]})", "missing field `id`"},
      {R"({"monitors":[{"id":"1","name":"n","width":1,"height":1,"is_primary":1,"is_selected":true}]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"monitors":[{"id":"1","name":"n","width":-1,"height":1,"is_primary":true,"is_selected":true}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"monitors":[{"id":"1","name":"n","width":1920.0,"height":1,"is_primary":true,"is_selected":true}]})",
       "invalid type: floating point `1920.0`, expected u32"},
      {R"({"monitors":[{"id":1,"name":"n","width":1,"height":1,"is_primary":true,"is_selected":true}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"monitors":[{"id":"1","name":"n","width":1,"height":1,"is_primary":true,"is_selected":true,"available_modes":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"monitors":[{"id":"1","name":"n","width":1,"height":1,"is_primary":true,"is_selected":true,"available_modes":[{"width":1}]}]})",
       "missing field `height`"},
      {R"({"monitors":[["1","n",1,2,true]]})", "invalid length 5, expected struct MonitorInfo with 7 elements"},
      {R"({"monitors":[["1","n",1,2,true,false,[],0]]})", "invalid length 8, expected 7 elements in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { return read(c.input); }), c.expected) << c.input;
  }
}

TEST(CursorShape, NamesAndWireBytes) {
  const std::pair<CursorShape, std::string_view> shapes[] = {
      {CursorShape::Default, "default"},         {CursorShape::Pointer, "pointer"},
      {CursorShape::Text, "text"},               {CursorShape::Wait, "wait"},
      {CursorShape::Crosshair, "crosshair"},     {CursorShape::Move, "move"},
      {CursorShape::NotAllowed, "not_allowed"},  {CursorShape::Help, "help"},
      {CursorShape::ResizeNS, "resize_n_s"},     {CursorShape::ResizeEW, "resize_e_w"},
      {CursorShape::ResizeNESW, "resize_n_e_s_w"}, {CursorShape::ResizeNWSE, "resize_n_w_s_e"},
      {CursorShape::Progress, "progress"},       {CursorShape::Hidden, "hidden"},
  };
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    const auto& [shape, name] = shapes[i];
    EXPECT_EQ(static_cast<std::size_t>(shape), i) << "the frame byte is the position";
    const std::string text = "\"" + std::string(name) + "\"";
    EXPECT_EQ(json::to_json(shape), text);
    EXPECT_EQ(json::from_content<CursorShape>(buffered(text)), shape);
  }
  EXPECT_EQ(static_cast<int>(CursorShape::Hidden), 13);
  EXPECT_EQ(error_of([] { return json::from_content<CursorShape>(buffered(R"("Hidden")")); }),
            "unknown variant `Hidden`, expected one of `default`, `pointer`, `text`, `wait`, `crosshair`, `move`, "
            "`not_allowed`, `help`, `resize_n_s`, `resize_e_w`, `resize_n_e_s_w`, `resize_n_w_s_e`, `progress`, "
            "`hidden`");
  EXPECT_EQ(error_of([] { return json::from_content<CursorShape>(buffered("13")); }),
            "invalid type: integer `13`, expected string or map");
  EXPECT_EQ(error_of([] { return json::from_content<CursorShape>(buffered("[\"hidden\"]")); }),
            "invalid type: sequence, expected string or map");
}

}  // namespace
}  // namespace brimvale::proto
