#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "brimvale/proto/tables/input_event.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "viewer_test_support.hpp"

namespace brimvale::proto {
namespace {

using viewer_test::error_of;
using viewer_test::ErrorCase;

TEST(InputEvent, EveryVariantRoundTripsThroughItsGoldenText) {
  const std::pair<InputEvent, std::string_view> cases[] = {
      {input_event::MouseMove{0.5f, 0.25f}, R"({"kind":"MouseMove","x":0.5,"y":0.25})"},
      {input_event::MouseButton{PointerButton::Left, true, 0.1f, 0.9f},
       R"({"kind":"MouseButton","button":"left","pressed":true,"x":0.1,"y":0.9})"},
      {input_event::MouseButton{PointerButton::Unknown, false, 0, 1},
       R"({"kind":"MouseButton","button":"unknown","pressed":false,"x":0.0,"y":1.0})"},
      {input_event::MouseScroll{-100, 250.5f, 1, 0}, R"({"kind":"MouseScroll","dx":-100.0,"dy":250.5,"x":1.0,"y":0.0})"},
      {input_event::Key{KeyCode::KeyA, true, KeyModifiers{true, false, true, false}, false},
       R"({"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":true,"ctrl":false,"alt":true,"meta":false},"repeat":false})"},
      {input_event::Key{KeyCode::PrintScreen, false, KeyModifiers{false, true, false, true}, true},
       R"({"kind":"Key","key":"PrintScreen","pressed":false,"mods":{"shift":false,"ctrl":true,"alt":false,"meta":true},"repeat":true})"},
      {input_event::Key{KeyCode::Unknown, true, KeyModifiers{}, false},
       R"({"kind":"Key","key":"Unknown","pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":false},"repeat":false})"},
      {input_event::ClipboardText{"q\"b\\\t\x01/\xC3\xA9"}, R"({"kind":"ClipboardText","text":"q\"b\\\t\u0001/é"})"},
      {input_event::TypeChar{"h\xC3\xA9llo"}, R"({"kind":"TypeChar","text":"héllo"})"},
      {input_event::TypeChar{""}, R"({"kind":"TypeChar","text":""})"},
      {input_event::SwapMarker{}, R"({"kind":"SwapMarker"})"},
      {input_event::HostControl{host_control::SetQuality{StreamQuality::High}},
       R"({"kind":"HostControl","cmd":{"kind":"set_quality","quality":"high"}})"},
      {input_event::HostControl{host_control::OpenSystemPanel{SystemPanel::Unknown}},
       R"({"kind":"HostControl","cmd":{"kind":"open_system_panel","panel":"unknown"}})"},
      {input_event::FileOp{FileOpRequest{7, file_op::GetHomeDir{}}},
       R"({"kind":"FileOp","req":{"request_id":7,"op":{"kind":"GetHomeDir"}}})"},
      {input_event::SetClipboardFiles{{"C:\\a.txt", "D:\\b c"}},
       R"({"kind":"SetClipboardFiles","paths":["C:\\a.txt","D:\\b c"]})"},
      {input_event::SetClipboardFiles{}, R"({"kind":"SetClipboardFiles","paths":[]})"},
      {input_event::ClipboardImage{Bytes{0x89, 'P', 'N', 'G'}}, R"({"kind":"ClipboardImage","png":"iVBORw=="})"},
      {input_event::ClipboardImage{}, R"({"kind":"ClipboardImage","png":""})"},
      {input_event::Unknown{}, R"({"kind":"Unknown"})"},
  };
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(peer::encode(event), text);
    EXPECT_EQ(json::to_json(event), text) << "inject_input writes the same form";
    EXPECT_EQ(decode_input_event(text), event) << text;
  }
}

TEST(InputEvent, TagAnywhereArrayFormAndTrailingBlanks) {
  const InputEvent move{input_event::MouseMove{0.5f, 0.25f}};
  EXPECT_EQ(decode_input_event(R"({"y":0.25,"x":0.5,"kind":"MouseMove"})"), move);
  EXPECT_EQ(decode_input_event(R"({"x":0.5,"kind":"MouseMove","y":0.25,"extra":{"a":[1,null]}})"), move);
  EXPECT_EQ(decode_input_event(" {\"kind\":\"MouseMove\",\"x\":0.5,\"y\":0.25}\r\n"), move);
  EXPECT_EQ(decode_input_event(R"(["MouseMove",0.5,0.25])"), move);
  EXPECT_EQ(std::get<input_event::MouseMove>(decode_input_event(R"({"kind":"MouseMove","x":1,"y":0})")).x, 1.0f)
      << "an integer reads as a float";
  const auto key = decode_input_event(R"({"kind":"Key","key":"KeyC","pressed":true,"mods":[false,true,false,false],"repeat":false})");
  EXPECT_EQ(std::get<input_event::Key>(key).mods, (KeyModifiers{false, true, false, false}))
      << "modifiers in the array form: ctrl alone";
}

TEST(InputEvent, UnknownNamesFallToTheirCatchAlls) {
  const InputEvent unknown{input_event::Unknown{}};
  for (std::string_view text : {R"({"kind":"mousemove","x":0.5,"y":0.25})", R"({"kind":"Ping","x":"junk"})",
                                R"({"kind":"Unknown","png":5})", R"({"kind":"","kind_":1})",
                                R"({"kind":" MouseMove"})"}) {
    const InputEvent e = decode_input_event(text);
    EXPECT_EQ(e, unknown) << text;
    EXPECT_EQ(json::to_json(e), R"({"kind":"Unknown"})") << text;
  }
  EXPECT_EQ(json::to_json(decode_input_event(R"({"kind":"SwapMarker","x":1,"nested":{"y":[]}})")),
            R"({"kind":"SwapMarker"})");

  const auto key = [](std::string_view code) {
    const std::string text = std::string(R"({"kind":"Key","key":")") + std::string(code) +
                             R"(","pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":false},"repeat":false})";
    return std::get<input_event::Key>(decode_input_event(text)).key;
  };
  EXPECT_EQ(key("F13"), KeyCode::Unknown);
  EXPECT_EQ(key("keyA"), KeyCode::Unknown);
  EXPECT_EQ(key("Unknown"), KeyCode::Unknown);
  EXPECT_EQ(key("KeyZ"), KeyCode::KeyZ);
  EXPECT_EQ(key("Digit0"), KeyCode::Digit0);
  EXPECT_EQ(key("F12"), KeyCode::F12);
  EXPECT_EQ(key("Period"), KeyCode::Period);
  EXPECT_EQ(static_cast<int>(KeyCode::PrintScreen), 83);
  EXPECT_EQ(static_cast<int>(KeyCode::Unknown), 84);

  const auto button = [](std::string_view name) {
    const std::string text =
        std::string(R"({"kind":"MouseButton","button":")") + std::string(name) + R"(","pressed":true,"x":0,"y":0})";
    return std::get<input_event::MouseButton>(decode_input_event(text)).button;
  };
  EXPECT_EQ(button("Left"), PointerButton::Unknown);
  EXPECT_EQ(button("forward"), PointerButton::Forward);
  EXPECT_EQ(button("unknown"), PointerButton::Unknown);
}

TEST(InputEvent, DecodeErrors) {
  const ErrorCase cases[] = {
      // tag and shape (read from the text: with a position)
      {R"({"kind":0,"x":1,"y":1})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"x":1,"y":1})", "missing field `kind` at line 1 column 13"},
      {R"({"kind":"SwapMarker","kind":"SwapMarker"})", "duplicate field `kind` at line 1 column 27"},
      {R"("MouseMove")",
       "invalid type: string \"MouseMove\", expected internally tagged enum InputEvent at line 1 column 11"},
      {R"(null)", "invalid type: null, expected internally tagged enum InputEvent at line 1 column 4"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"SwapMarker"} {})", "trailing characters at line 1 column 23"},
      {R"({"kind":"SwapMarker"})" "\n{\"kind\":\"SwapMarker\"}", "trailing characters at line 2 column 1"},
      {R"({"kind":"SwapMarker")", "EOF while parsing an object at line 1 column 20"},
      // variant bodies (read from buffered content: no position)
      {R"({"kind":"MouseMove","x":0.5})", "missing field `y`"},
      {R"({"kind":"MouseMove","x":"1","y":0})", "invalid type: string \"1\", expected f32"},
      {R"({"kind":"MouseMove","x":0,"x":0,"y":0})", "duplicate field `x`"},
      {R"({"kind":"MouseMove","x":1e39,"y":0})", "invalid value: floating point `1e39`, expected f32"},
      {R"({"kind":"MouseMove","x":0,"y":-3.5e38})", "invalid value: floating point `-3.5e38`, expected f32"},
      {R"({"kind":"MouseScroll","dx":0,"dy":null,"x":0,"y":0})", "invalid type: null, expected f32"},
      {R"({"kind":"MouseButton","button":"left","pressed":1,"x":0,"y":0})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"MouseButton","button":1,"pressed":true,"x":0,"y":0})",
       "invalid type: integer `1`, expected string or map"},
      {R"(["MouseButton","left",true,0.5])",
       "invalid length 3, expected struct variant InputEvent::MouseButton with 4 elements"},
      {R"(["MouseMove",0.5,0.25,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":true,"ctrl":false,"alt":true}})",
       "missing field `meta`"},
      {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":true,"ctrl":false,"alt":true,"meta":false}})",
       "missing field `repeat`"},
      {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":"none","repeat":false})",
       "invalid type: string \"none\", expected struct KeyModifiers"},
      {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":[true,false],"repeat":false})",
       "invalid length 2, expected struct KeyModifiers with 4 elements"},
      {R"({"kind":"ClipboardText","text":null})", "invalid type: null, expected a string"},
      {R"({"kind":"TypeChar"})", "missing field `text`"},
      {R"({"kind":"SetClipboardFiles","paths":"C:/a"})", "invalid type: string \"C:/a\", expected a sequence"},
      {R"({"kind":"SetClipboardFiles","paths":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"ClipboardImage","png":"iVBORw"})", "Invalid padding"},
      {R"({"kind":"ClipboardImage","png":"QR=="})", "Invalid last symbol 82, offset 1."},
      {R"({"kind":"ClipboardImage","png":" QQ=="})", "Invalid symbol 32, offset 0."},
      {R"({"kind":"ClipboardImage","png":"QQ==QQ=="})", "Invalid symbol 61, offset 2."},
      {R"({"kind":"ClipboardImage","png":[1,2]})", "invalid type: sequence, expected a string"},
      {R"({"kind":"HostControl"})", "missing field `cmd`"},
      {R"({"kind":"HostControl","cmd":{"kind":"set_quality","quality":"ultra"}})",
       "unknown variant `ultra`, expected one of `low`, `medium`, `high`"},
      {R"({"kind":"FileOp","req":{"request_id":1}})", "missing field `op`"},
      {R"({"kind":"FileOp","req":{"request_id":1,"op":"GetHomeDir"}})",
       "invalid type: string \"GetHomeDir\", expected internally tagged enum FileOp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { return decode_input_event(c.input); }), c.expected) << c.input;
  }
}

TEST(InputEvent, NonFiniteFloatsAreNeverReadAndOnlyWrittenAsNull) {
  // The largest finite 32-bit float reads; a number that rounds beyond it is refused rather
  // than becoming infinity, so a decoded event always re-encodes with numbers.
  const auto moved = decode_input_event(R"({"kind":"MouseMove","x":3.4028235e38,"y":-3.4028235e38})");
  EXPECT_EQ(std::get<input_event::MouseMove>(moved).x, std::numeric_limits<float>::max());
  EXPECT_EQ(json::to_json(moved), R"({"kind":"MouseMove","x":3.4028235e38,"y":-3.4028235e38})");
  EXPECT_EQ(error_of([] { return decode_input_event(R"({"kind":"MouseMove","x":3.4028236e38,"y":0})"); }),
            "invalid value: floating point `3.4028236e38`, expected f32");
  EXPECT_EQ(std::get<input_event::MouseMove>(decode_input_event(R"({"kind":"MouseMove","x":1e-50,"y":0})")).x, 0.0f);

  // A value built with NaN is written as null, which no reader takes back.
  const InputEvent scroll{input_event::MouseScroll{0, std::nanf(""), 0.5f, 0.5f}};
  const std::string text = peer::encode(scroll);
  EXPECT_EQ(text, R"({"kind":"MouseScroll","dx":0.0,"dy":null,"x":0.5,"y":0.5})");
  EXPECT_EQ(error_of([&] { return decode_input_event(text); }), "invalid type: null, expected f32");
}

}  // namespace
}  // namespace brimvale::proto
