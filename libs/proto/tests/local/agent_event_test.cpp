#include <gtest/gtest.h>

#include "brimvale/base/error.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "test_support.hpp"

namespace brimvale::proto {
namespace {

using testing::decode_error;
using testing::ErrorCase;

constexpr std::string_view kSeventeenTags =
    "one of `heartbeat`, `frame`, `cursor_changed`, `cursor_position`, `monitors_changed`, `encoder_info`, "
    "`host_info`, `host_locked`, `cursor_image`, `clipboard_changed`, `clipboard_image_changed`, "
    "`clipboard_file_list`, `audio`, `file_op_response`, `file_transfer_ack`, `file_transfer_chunk`, `exiting`";

MonitorList one_monitor() {
  MonitorInfo m;
  m.id = "\\\\.\\DISPLAY1";
  m.name = "Dell";
  m.width = 1920;
  m.height = 1080;
  m.is_primary = true;
  m.is_selected = true;
  m.available_modes = {{1920, 1080}, {1280, 720}};
  return MonitorList{{m}};
}

TEST(AgentEvent, GoldenEncodingsOfEveryVariant) {
  const std::pair<AgentEvent, std::string_view> cases[] = {
      {agent_event::Heartbeat{}, R"({"kind":"heartbeat"})"},
      {agent_event::Frame{20000, true, {1, 2, 3}}, R"({"kind":"frame","pts_us":20000,"keyframe":true,"data":"AQID"})"},
      {agent_event::CursorChanged{CursorShape::Text}, R"({"kind":"cursor_changed","cursor":"text"})"},
      {agent_event::CursorPosition{0.5f, 0.25f}, R"({"kind":"cursor_position","x":0.5,"y":0.25})"},
      {agent_event::MonitorsChanged{one_monitor()},
       R"({"kind":"monitors_changed","list":{"monitors":[{"id":"\\\\.\\DISPLAY1","name":"Dell","width":1920,)"
       R"("height":1080,"is_primary":true,"is_selected":true,"available_modes":[{"width":1920,"height":1080},)"
       R"({"width":1280,"height":720}]}]}})"},
      {EncoderInfo{"libx264", false}, R"({"kind":"encoder_info","backend":"libx264","hardware":false})"},
      {HostInfo{"Windows", "10.0", 22631, "Pro", true},
       R"({"kind":"host_info","os":"Windows","version":"10.0","build":22631,"edition":"Pro","has_wifi":true})"},
      {HostLockState{true}, R"({"kind":"host_locked","locked":true})"},
      {CursorImage{{137, 80, 78, 71}, 3, 65535},
       R"({"kind":"cursor_image","png":[137,80,78,71],"hotspot_x":3,"hotspot_y":65535})"},
      {agent_event::ClipboardChanged{"line\n\"q\""}, R"({"kind":"clipboard_changed","text":"line\n\"q\""})"},
      {agent_event::ClipboardImageChanged{{0x41}}, R"({"kind":"clipboard_image_changed","png":"QQ=="})"},
      {agent_event::ClipboardFileList{{{"a.txt", "C:\\a.txt", 5000000000u}}},
       R"({"kind":"clipboard_file_list","files":[{"name":"a.txt","path":"C:\\a.txt","size":5000000000}]})"},
      {agent_event::ClipboardFileList{}, R"({"kind":"clipboard_file_list","files":[]})"},
      {agent_event::Audio{20000, {1, 2}}, R"({"kind":"audio","pts_us":20000,"encoded":"AQI="})"},
      {agent_event::FileOpResponse{{7, FileOpResult{file_op_result::Deleted{2}}}},
       R"({"kind":"file_op_response","resp":{"request_id":7,"result":{"kind":"Deleted","count":2}}})"},
      {agent_event::FileTransferAck{3, 1024}, R"({"kind":"file_transfer_ack","transfer_id":3,"written_through":1024})"},
      {agent_event::FileTransferChunk{3, 4096, {}, true},
       R"({"kind":"file_transfer_chunk","transfer_id":3,"offset":4096,"bytes":"","eof":true})"},
      {agent_event::Exiting{}, R"({"kind":"exiting"})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(decode<AgentEvent>(text), value) << text;
  }
}

TEST(AgentEvent, LenientReadsThatStillDecode) {
  EXPECT_EQ(decode<AgentEvent>(R"({"kind":"heartbeat","whatever":{"a":[1,null]}})"),
            AgentEvent(agent_event::Heartbeat{}));
  EXPECT_EQ(decode<AgentEvent>(R"({"pts_us":1,"keyframe":false,"data":"AQID","kind":"frame"})"),
            AgentEvent(agent_event::Frame{1, false, {1, 2, 3}}));
  EXPECT_EQ(decode<AgentEvent>(R"({"kind":"cursor_position","x":1,"y":0.25})"),
            AgentEvent(agent_event::CursorPosition{1.0f, 0.25f}));
  EXPECT_EQ(decode<AgentEvent>(R"({"kind":"cursor_position","x":-0.5,"y":2})"),
            AgentEvent(agent_event::CursorPosition{-0.5f, 2.0f}))
      << "a position off the captured monitor is carried unchanged";
  EXPECT_EQ(decode<AgentEvent>(R"({"kind":"cursor_image","png":[],"hotspot_x":65535,"hotspot_y":0})"),
            AgentEvent(CursorImage{{}, 65535, 0}));
  EXPECT_EQ(decode<AgentEvent>(
                R"({"kind":"file_transfer_chunk","transfer_id":1,"offset":0,"bytes":"","eof":false,"x":1})"),
            AgentEvent(agent_event::FileTransferChunk{1, 0, {}, false}));
  // The tolerant base64 reader: blanks and "=" anywhere, unpadded text, low bits dropped.
  EXPECT_EQ(decode<AgentEvent>("{\"kind\":\"audio\",\"pts_us\":20000,\"encoded\":\"Q Q\\r\\n=\"}"),
            AgentEvent(agent_event::Audio{20000, {0x41}}));
  EXPECT_EQ(decode<AgentEvent>(R"({"kind":"clipboard_image_changed","png":"QR"})"),
            AgentEvent(agent_event::ClipboardImageChanged{{0x41}}));
  EXPECT_EQ(decode<AgentEvent>(R"({"kind":"monitors_changed","list":{"monitors":[]}})"),
            AgentEvent(agent_event::MonitorsChanged{}));
  // The array form, never written by the agent.
  EXPECT_EQ(decode<AgentEvent>(R"(["frame",5,true,"AQID"])"), AgentEvent(agent_event::Frame{5, true, {1, 2, 3}}));
  EXPECT_EQ(decode<AgentEvent>(R"(["exiting"])"), AgentEvent(agent_event::Exiting{}));
  EXPECT_EQ(decode<AgentEvent>("{\"kind\":\"host_locked\",\"locked\":false}\r\n"),
            AgentEvent(HostLockState{false}));
}

TEST(AgentEvent, DecodeErrors) {
  const std::string frame_capital = "unknown variant `Frame`, expected " + std::string(kSeventeenTags) +
                                    " at line 1 column 15";
  const std::string cursor = "unknown variant `cursor`, expected " + std::string(kSeventeenTags) +
                             " at line 1 column 16";
  const ErrorCase cases[] = {
      {R"({"kind":"Frame","pts_us":1,"keyframe":true,"data":""})", frame_capital},
      {R"({"kind":"cursor"})", cursor},
      {R"({"kind":"frame","pts_us":1,"keyframe":1,"data":""})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"frame","pts_us":1,"keyframe":true})", "missing field `data`"},
      {R"({"kind":"frame","pts_us":1,"keyframe":true,"data":"QQ#="})", "base64: invalid byte 0x23"},
      {R"({"kind":"frame","pts_us":1,"keyframe":true,"data":"QQ-_"})", "base64: invalid byte 0x2d"},
      {R"({"kind":"frame","pts_us":1,"keyframe":true,"data":"Q"})", "base64: truncated input"},
      {R"({"kind":"frame","pts_us":1,"keyframe":true,"data":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"cursor_image","png":"iVBORw0KGgo=","hotspot_x":0,"hotspot_y":0})",
       "invalid type: string \"iVBORw0KGgo=\", expected a sequence"},
      {R"({"kind":"cursor_image","png":[1],"hotspot_x":65536,"hotspot_y":0})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"cursor_image","png":[1,256],"hotspot_x":0,"hotspot_y":0})",
       "invalid value: integer `256`, expected u8"},
      {R"({"kind":"host_info","os":"W","version":"10","build":1,"has_wifi":false})", "missing field `edition`"},
      {R"({"kind":"host_info","os":"W","version":"10","build":-1,"edition":"Pro","has_wifi":false})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"audio","pts_us":1.5,"encoded":""})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"audio","pts_us":1e3,"encoded":""})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"kind":"cursor_changed","cursor":"Text"})",
       "unknown variant `Text`, expected one of `default`, `pointer`, `text`, `wait`, `crosshair`, `move`, "
       "`not_allowed`, `help`, `resize_n_s`, `resize_e_w`, `resize_n_e_s_w`, `resize_n_w_s_e`, `progress`, "
       "`hidden`"},
      {R"({"kind":"cursor_position","x":"0.5","y":0})", "invalid type: string \"0.5\", expected f32"},
      {R"({"kind":"monitors_changed","list":{}})", "missing field `monitors`"},
      {R"({"kind":"monitors_changed","list":{"monitors":[{"id":"a","name":"b","width":1,"height":1,)"
       R"("is_primary":true,"is_selected":false,"available_modes":[{"width":1}]}]}})",
       "missing field `height`"},
      {R"({"kind":"clipboard_file_list","files":[{"name":"a","path":"b"}]})", "missing field `size`"},
      {R"({"kind":"clipboard_file_list","files":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"file_op_response"})", "missing field `resp`"},
      {R"({"kind":"file_op_response","resp":{"request_id":1}})", "missing field `result`"},
      {R"({"kind":"host_locked","locked":true,"locked":false})", "duplicate field `locked`"},
      {R"({"kind":"heartbeat","kind":"heartbeat"})", "duplicate field `kind` at line 1 column 26"},
      {R"({"locked":true})", "missing field `kind` at line 1 column 15"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"(["frame",5,true])", "invalid length 2, expected struct variant AgentEvent::Frame with 3 elements"},
      {R"(["cursor_position",0.5])",
       "invalid length 1, expected struct variant AgentEvent::CursorPosition with 2 elements"},
      {R"("heartbeat")",
       "invalid type: string \"heartbeat\", expected internally tagged enum AgentEvent at line 1 column 11"},
      {R"(42)", "invalid type: integer `42`, expected internally tagged enum AgentEvent at line 1 column 2"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum AgentEvent at line 1 column 4"},
      {R"(null)", "invalid type: null, expected internally tagged enum AgentEvent at line 1 column 4"},
      {R"({"kind":"exiting"}x)", "trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<AgentEvent>(c.input), c.expected) << c.input;
}

TEST(AgentEvent, TagMatcherFromText) {
  json::TextReader r(R"("monitors_changed")");
  EXPECT_EQ(deserialize_agent_event_tag(r), 4u);
  json::TextReader capital(R"("Heartbeat")");
  try {
    deserialize_agent_event_tag(capital);
    FAIL() << "tags are matched case-sensitively";
  } catch (const json::JsonError& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown variant `Heartbeat`, expected " + std::string(kSeventeenTags) + " at line 1 column 11");
  }
}

TEST(AgentEvent, BinaryFrameBody) {
  const agent_event::Frame frame{0x0102030405060708u, true, {0xAA, 0xBB}};
  const Bytes body = encode_agent_frame_body(frame);
  EXPECT_EQ(body, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 1, 0xAA, 0xBB}));
  EXPECT_EQ(decode_agent_frame_body(body), frame);

  const Bytes header_only{0, 0, 0, 0, 0, 0, 0, 9, 0};
  EXPECT_EQ(decode_agent_frame_body(header_only), (agent_event::Frame{9, false, {}}));
  const Bytes keyframe_two{0, 0, 0, 0, 0, 0, 0, 0, 2, 7};
  EXPECT_TRUE(decode_agent_frame_body(keyframe_two).keyframe) << "any non-zero keyframe byte is a key frame";

  const Bytes short_body(8, 0);
  try {
    decode_agent_frame_body(short_body);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "binary frame too short: 8 < header 9");
  }
  const Bytes huge(kAgentFrameMaxBodyBytes + 1, 0);
  try {
    decode_agent_frame_body(huge);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "binary frame too large: 16777217");
  }
  EXPECT_NO_THROW(decode_agent_frame_body(std::span(huge).first(kAgentFrameMaxBodyBytes)));
}

TEST(AgentEvent, AgentRefusesFramesOverSixtyFourMebibytes) {
  agent_event::Frame frame;
  frame.data.resize(kAgentFrameMaxDataBytes);
  EXPECT_EQ(encode_agent_frame_body(frame).size(), 64u * 1024 * 1024);
  frame.data.push_back(0);
  try {
    encode_agent_frame_body(frame);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "frame too large: 67108865");
  }
}

TEST(AgentEvent, DiagnosticFormsHideClipboardContent) {
  EXPECT_EQ(debug_form(AgentEvent{agent_event::ClipboardChanged{"secret"}}), "ClipboardChanged { text: <6 bytes> }");
  EXPECT_EQ(debug_form(AgentEvent{agent_event::ClipboardImageChanged{Bytes(10)}}),
            "ClipboardImageChanged { png: <10 bytes> }");
  EXPECT_EQ(debug_form(AgentEvent{agent_event::ClipboardFileList{{{"a", "b", 1}}}}),
            "ClipboardFileList { files: <1 items> }");
  EXPECT_EQ(debug_form(AgentEvent{HostLockState{true}}), "HostLocked { locked: true }");
  EXPECT_EQ(debug_form(AgentEvent{agent_event::CursorChanged{CursorShape::ResizeNESW}}),
            "CursorChanged { cursor: ResizeNESW }");
  EXPECT_EQ(debug_form(AgentEvent{agent_event::Frame{1, true, {4, 5}}}),
            "Frame { pts_us: 1, keyframe: true, data: [4, 5] }");
}

}  // namespace
}  // namespace brimvale::proto
