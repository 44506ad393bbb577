#include <gtest/gtest.h>

#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "test_support.hpp"

namespace brimvale::proto {
namespace {

using testing::decode_error;
using testing::ErrorCase;

constexpr std::string_view kTwentyTwoTags =
    "one of `heartbeat_ping`, `inject_input`, `force_keyframe`, `set_quality`, `set_monitor`, "
    "`lock_workstation`, `set_input_disabled`, `set_blackout`, `set_wallpaper_removed`, `set_show_host_cursor`, "
    "`set_file_transfer_unrestricted`, `set_paused`, `set_display_resolution`, `set_capture_scale`, `file_op`, "
    "`file_transfer_chunk`, `file_transfer_download_credit`, `set_blackout_lists`, `open_system_panel`, "
    "`set_clipboard_files`, `set_audio_capture`, `shutdown`";

TEST(AgentBound, GoldenEncodingsOfEveryVariant) {
  using namespace agent_bound;
  const std::pair<AgentBound, std::string_view> cases[] = {
      {HeartbeatPing{}, R"({"kind":"heartbeat_ping"})"},
      {InjectInput{InputEvent{input_event::MouseMove{0.5f, 0.25f}}},
       R"({"kind":"inject_input","event":{"kind":"MouseMove","x":0.5,"y":0.25}})"},
      {InjectInput{InputEvent{input_event::Key{KeyCode::KeyA, true, KeyModifiers{false, true, false, false}, false}}},
       R"({"kind":"inject_input","event":{"kind":"Key","key":"KeyA","pressed":true,)"
       R"("mods":{"shift":false,"ctrl":true,"alt":false,"meta":false},"repeat":false}})"},
      {InjectInput{InputEvent{input_event::HostControl{host_control::SetQuality{StreamQuality::Low}}}},
       R"({"kind":"inject_input","event":{"kind":"HostControl","cmd":{"kind":"set_quality","quality":"low"}}})"},
      {ForceKeyframe{}, R"({"kind":"force_keyframe"})"},
      {SetQuality{StreamQuality::High}, R"({"kind":"set_quality","quality":"high"})"},
      {SetMonitor{"\\\\.\\DISPLAY2"}, R"({"kind":"set_monitor","id":"\\\\.\\DISPLAY2"})"},
      {LockWorkstation{}, R"({"kind":"lock_workstation"})"},
      {SetInputDisabled{true}, R"({"kind":"set_input_disabled","disabled":true})"},
      {SetBlackout{false}, R"({"kind":"set_blackout","enabled":false})"},
      {SetWallpaperRemoved{true}, R"({"kind":"set_wallpaper_removed","removed":true})"},
      {SetShowHostCursor{true}, R"({"kind":"set_show_host_cursor","shown":true})"},
      {SetFileTransferUnrestricted{false}, R"({"kind":"set_file_transfer_unrestricted","unrestricted":false})"},
      {SetPaused{true}, R"({"kind":"set_paused","paused":true})"},
      {SetDisplayResolution{2560, 1440}, R"({"kind":"set_display_resolution","width":2560,"height":1440})"},
      {SetCaptureScale{0, 720}, R"({"kind":"set_capture_scale","width":0,"height":720})"},
      {agent_bound::FileOp{FileOpRequest{9, proto::FileOp{file_op::StartDownload{4, "C:\\f.bin", std::nullopt}}}},
       R"({"kind":"file_op","req":{"request_id":9,"op":{"kind":"StartDownload","transfer_id":4,)"
       R"("src_path":"C:\\f.bin","resume_from_offset":null}}})"},
      {FileTransferChunk{4, 65536, {0xFF, 0xFE, 0xFD, 0xFC}},
       R"({"kind":"file_transfer_chunk","transfer_id":4,"offset":65536,"bytes":"//79/A=="})"},
      {FileTransferChunk{4, 0, {}}, R"({"kind":"file_transfer_chunk","transfer_id":4,"offset":0,"bytes":""})"},
      {FileTransferDownloadCredit{4, 1048576}, R"({"kind":"file_transfer_download_credit","transfer_id":4,"bytes":1048576})"},
      {SetBlackoutLists{}, R"({"kind":"set_blackout_lists"})"},
      {SetBlackoutLists{std::nullopt, "*Bank*\n*Mail*"}, R"({"kind":"set_blackout_lists","title_patterns":"*Bank*\n*Mail*"})"},
      {SetBlackoutLists{"Chrome_WidgetWin_1", "x"},
       R"({"kind":"set_blackout_lists","window_classes":"Chrome_WidgetWin_1","title_patterns":"x"})"},
      {OpenSystemPanel{SystemPanel::DeviceManager}, R"({"kind":"open_system_panel","panel":"device_manager"})"},
      {OpenSystemPanel{SystemPanel::Unknown}, R"({"kind":"open_system_panel","panel":"unknown"})"},
      {SetClipboardFiles{}, R"({"kind":"set_clipboard_files","paths":[]})"},
      {SetClipboardFiles{{"C:\\a", "C:\\dir"}}, R"({"kind":"set_clipboard_files","paths":["C:\\a","C:\\dir"]})"},
      {SetAudioCapture{true}, R"({"kind":"set_audio_capture","enabled":true})"},
      {Shutdown{}, R"({"kind":"shutdown"})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(decode<AgentBound>(text), value) << text;
  }
}

TEST(AgentBound, LenientReadsThatStillDecode) {
  using namespace agent_bound;
  EXPECT_EQ(decode<AgentBound>(R"({"kind":"shutdown","now":true})"), AgentBound(Shutdown{}));
  EXPECT_EQ(decode<AgentBound>(R"({"kind":"lock_workstation","x":[]})"), AgentBound(LockWorkstation{}));
  EXPECT_EQ(decode<AgentBound>(R"({"width":0,"height":720,"kind":"set_capture_scale"})"),
            AgentBound(SetCaptureScale{0, 720}));
  EXPECT_EQ(decode<AgentBound>(R"({"kind":"set_blackout_lists","window_classes":null})"),
            AgentBound(SetBlackoutLists{}));
  EXPECT_EQ(decode<AgentBound>("{\"kind\":\"file_transfer_chunk\",\"transfer_id\":1,\"offset\":2,"
                                        "\"bytes\":\"QQ\\n==\"}"),
            AgentBound(FileTransferChunk{1, 2, {0x41}}))
      << "upload data is read by the tolerant base64 reader";
  EXPECT_EQ(decode<AgentBound>(R"({"kind":"set_quality","quality":{"medium":null}})"),
            AgentBound(SetQuality{StreamQuality::Medium}));
  EXPECT_EQ(decode<AgentBound>(R"({"kind":"open_system_panel","panel":"no_such_panel"})"),
            AgentBound(OpenSystemPanel{SystemPanel::Unknown}));
}

TEST(AgentBound, DecodeErrors) {
  const std::string set_quality_capital = "unknown variant `SetQuality`, expected " + std::string(kTwentyTwoTags) +
                                          " at line 1 column 20";
  const ErrorCase cases[] = {
      {R"({"kind":"SetQuality","quality":"high"})", set_quality_capital},
      {R"({"quality":"high"})", "missing field `kind` at line 1 column 18"},
      {R"({"kind":"set_quality","quality":"ultra"})",
       "unknown variant `ultra`, expected one of `low`, `medium`, `high`"},
      {R"({"kind":"set_quality"})", "missing field `quality`"},
      {R"({"kind":"set_display_resolution","width":-1,"height":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"set_display_resolution","width":4294967296,"height":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"set_display_resolution","width":1})", "missing field `height`"},
      {R"({"kind":"file_transfer_download_credit","transfer_id":1.5,"bytes":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"set_paused","paused":true,"paused":false})", "duplicate field `paused`"},
      {R"({"kind":"set_paused","paused":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"set_monitor","id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"set_clipboard_files","paths":"C:\\a"})", "invalid type: string \"C:\\\\a\", expected a sequence"},
      {R"({"kind":"set_blackout_lists","window_classes":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"kind":"file_transfer_chunk","transfer_id":1,"offset":0,"bytes":"Q"})", "base64: truncated input"},
      {R"({"kind":"inject_input","event":{"kind":"Key","key":"KeyA","pressed":true,"repeat":false}})",
       "missing field `mods`"},
      {R"({"kind":"inject_input","event":"MouseMove"})",
       "invalid type: string \"MouseMove\", expected internally tagged enum InputEvent"},
      {R"({"kind":"file_op","req":{"request_id":1}})", "missing field `op`"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<AgentBound>(c.input), c.expected) << c.input;
}

TEST(AgentBound, DiagnosticFormsKeepInputSafe) {
  EXPECT_EQ(debug_form(AgentBound{agent_bound::InjectInput{InputEvent{input_event::TypeChar{"pw"}}}}),
            "InjectInput { event: TypeChar { text: <2 bytes> } }");
  EXPECT_EQ(debug_form(AgentBound{agent_bound::SetClipboardFiles{{"a"}}}), "SetClipboardFiles { paths: <1 items> }");
  EXPECT_EQ(debug_form(AgentBound{agent_bound::SetQuality{StreamQuality::High}}), "SetQuality { quality: High }");
  EXPECT_EQ(debug_form(AgentBound{agent_bound::SetBlackoutLists{std::nullopt, "x"}}),
            R"(SetBlackoutLists { window_classes: None, title_patterns: Some("x") })");
}

// A failed comparison of commands, or of lists of them, names each command and its fields.
TEST(AgentBound, TestFailuresShowCommandsInWords) {
  EXPECT_EQ(::testing::PrintToString(AgentBound{agent_bound::LockWorkstation{}}), "LockWorkstation");
  const std::vector<AgentBound> commands{agent_bound::SetInputDisabled{false}, agent_bound::SetAudioCapture{true}};
  EXPECT_EQ(::testing::PrintToString(commands),
            "{ SetInputDisabled { disabled: false }, SetAudioCapture { enabled: true } }");
}

}  // namespace
}  // namespace brimvale::proto
