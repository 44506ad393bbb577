#include <gtest/gtest.h>

#include <utility>

#include "brimvale/proto/tables/host_control.hpp"
#include "brimvale/proto/tables/input_event.hpp"
#include "viewer_test_support.hpp"

namespace brimvale::proto {
namespace {

using viewer_test::buffered;
using viewer_test::error_of;
using viewer_test::ErrorCase;

HostControlCmd read_cmd(std::string_view text) { return json::from_content<HostControlCmd>(buffered(text)); }

TEST(HostControlCmd, EveryVariantRoundTripsThroughItsGoldenText) {
  const std::pair<HostControlCmd, std::string_view> cases[] = {
      {host_control::SendCtrlAltDel{}, R"({"kind":"send_ctrl_alt_del"})"},
      {host_control::ForceKeyframe{}, R"({"kind":"force_keyframe"})"},
      {host_control::LockWorkstation{}, R"({"kind":"lock_workstation"})"},
      {host_control::Reboot{}, R"({"kind":"reboot"})"},
      {host_control::SetInputDisabled{true}, R"({"kind":"set_input_disabled","disabled":true})"},
      {host_control::SetBlackout{false}, R"({"kind":"set_blackout","enabled":false})"},
      {host_control::SetWallpaperRemoved{true}, R"({"kind":"set_wallpaper_removed","removed":true})"},
      {host_control::SetShowHostCursor{false}, R"({"kind":"set_show_host_cursor","shown":false})"},
      {host_control::SetQuality{StreamQuality::Medium}, R"({"kind":"set_quality","quality":"medium"})"},
      {host_control::SetPaused{true}, R"({"kind":"set_paused","paused":true})"},
      {host_control::SetDisplayResolution{1920, 1080}, R"({"kind":"set_display_resolution","width":1920,"height":1080})"},
      {host_control::SetDisplayResolution{0, 0}, R"({"kind":"set_display_resolution","width":0,"height":0})"},
      {host_control::SetCaptureScale{0, 1080}, R"({"kind":"set_capture_scale","width":0,"height":1080})"},
      {host_control::SetMonitor{"\\\\.\\DISPLAY1"}, R"({"kind":"set_monitor","id":"\\\\.\\DISPLAY1"})"},
      {host_control::SetMonitor{""}, R"({"kind":"set_monitor","id":""})"},
      {host_control::LogoffActiveSession{}, R"({"kind":"logoff_active_session"})"},
      {host_control::Shutdown{}, R"({"kind":"shutdown"})"},
      {host_control::OpenSystemPanel{SystemPanel::DeviceManager}, R"({"kind":"open_system_panel","panel":"device_manager"})"},
      {host_control::OpenSystemPanel{SystemPanel::Unknown}, R"({"kind":"open_system_panel","panel":"unknown"})"},
      {host_control::RequestControl{}, R"({"kind":"request_control"})"},
      {host_control::GrantControl{0}, R"({"kind":"grant_control","viewer_id":0})"},
      {host_control::DenyControl{4294967295u}, R"({"kind":"deny_control","viewer_id":4294967295})"},
      {host_control::AdmitViewer{3, true}, R"({"kind":"admit_viewer","viewer_id":3,"allow":true})"},
      {host_control::Unknown{}, R"({"kind":"unknown"})"},
  };
  for (const auto& [cmd, text] : cases) {
    EXPECT_EQ(json::to_json(cmd), text);
    EXPECT_EQ(read_cmd(text), cmd) << text;
    // As it arrives: inside an input event read from the frame's text.
    const std::string event = std::string(R"({"kind":"HostControl","cmd":)") + std::string(text) + "}";
    EXPECT_EQ(decode_input_event(event), InputEvent(input_event::HostControl{cmd})) << event;
  }
}

TEST(HostControlCmd, TagNamesFollowDeclarationOrder) {
  EXPECT_EQ(host_control_tag(host_control::SendCtrlAltDel{}), "send_ctrl_alt_del");
  EXPECT_EQ(host_control_tag(host_control::SetDisplayResolution{1, 2}), "set_display_resolution");
  EXPECT_EQ(host_control_tag(host_control::AdmitViewer{}), "admit_viewer");
  EXPECT_EQ(host_control_tag(host_control::Unknown{}), "unknown");
  EXPECT_EQ(host_control_tag(read_cmd(R"({"kind":"upgrade_host"})")), "unknown");
}

TEST(HostControlCmd, TagAnywhereUnknownTagsAndNumericTags) {
  EXPECT_EQ(read_cmd(R"({"paused":true,"kind":"set_paused"})"), HostControlCmd(host_control::SetPaused{true}));
  EXPECT_EQ(json::to_json(read_cmd(R"({"kind":"reboot","paused":true,"x":{"y":[1]}})")), R"({"kind":"reboot"})");
  for (std::string_view text : {R"({"kind":"Reboot"})", R"({"kind":"reboot "})", R"({"kind":" reboot"})",
                                R"({"kind":"unknown","width":1})", R"({"kind":"upgrade_host","width":"x"})",
                                R"({"kind":20})", R"({"kind":99})"}) {
    const HostControlCmd cmd = read_cmd(text);
    EXPECT_EQ(cmd, HostControlCmd(host_control::Unknown{})) << text;
    EXPECT_EQ(json::to_json(cmd), R"({"kind":"unknown"})") << text;
  }
  EXPECT_EQ(read_cmd(R"({"kind":9,"paused":false})"), HostControlCmd(host_control::SetPaused{false}));
  EXPECT_EQ(read_cmd(R"(["set_display_resolution",800,600])"),
            HostControlCmd(host_control::SetDisplayResolution{800, 600}));
  EXPECT_EQ(read_cmd(R"(["reboot"])"), HostControlCmd(host_control::Reboot{}));
  EXPECT_EQ(read_cmd(R"({"kind":"open_system_panel","panel":"Device_Manager"})"),
            HostControlCmd(host_control::OpenSystemPanel{SystemPanel::Unknown}));
  EXPECT_EQ(read_cmd(R"({"kind":"open_system_panel","panel":{"group_policy":null}})"),
            HostControlCmd(host_control::OpenSystemPanel{SystemPanel::GroupPolicy}));
  EXPECT_EQ(read_cmd(R"({"kind":"set_quality","quality":{"high":{}}})"),
            HostControlCmd(host_control::SetQuality{StreamQuality::High}));
}

TEST(HostControlCmd, DecodeErrors) {
  const ErrorCase cases[] = {
      {R"({"paused":true})", "missing field `kind`"},
      {R"({"kind":"reboot","kind":"reboot"})", "duplicate field `kind`"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"kind":["reboot"]})", "invalid type: sequence, expected variant identifier"},
      {R"("reboot")", "invalid type: string \"reboot\", expected internally tagged enum HostControlCmd"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum HostControlCmd"},
      {R"({"kind":"set_paused"})", "missing field `paused`"},
      {R"({"kind":"set_paused","paused":true,"paused":false})", "duplicate field `paused`"},
      {R"({"kind":"set_paused","paused":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"set_paused","paused":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"kind":"set_paused","paused":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"set_display_resolution"})", "missing field `width`"},
      {R"({"kind":"set_display_resolution","width":1920})", "missing field `height`"},
      {R"({"kind":"set_display_resolution","width":4294967296,"height":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"set_display_resolution","width":-1,"height":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"set_display_resolution","width":1920.0,"height":1})",
       "invalid type: floating point `1920.0`, expected u32"},
      {R"({"kind":"set_capture_scale","width":1e3,"height":1})",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"kind":"set_monitor","id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"set_quality","quality":"High"})", "unknown variant `High`, expected one of `low`, `medium`, `high`"},
      {R"({"kind":"set_quality","quality":"ultra"})", "unknown variant `ultra`, expected one of `low`, `medium`, `high`"},
      {R"({"kind":"set_quality","quality":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"kind":"open_system_panel","panel":17})", "invalid type: integer `17`, expected string or map"},
      {R"({"kind":"admit_viewer","viewer_id":1})", "missing field `allow`"},
      {R"({"kind":"grant_control","viewer_id":"1"})", "invalid type: string \"1\", expected u32"},
      {R"([])", "missing field `kind`"},
      {R"(["set_paused"])", "invalid length 0, expected struct variant HostControlCmd::SetPaused with 1 element"},
      {R"(["admit_viewer",1])", "invalid length 1, expected struct variant HostControlCmd::AdmitViewer with 2 elements"},
      {R"(["set_paused",true,false])", "invalid length 2, expected 1 element in sequence"},
      {R"(["reboot",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { return read_cmd(c.input); }), c.expected) << c.input;
  }
}

TEST(StreamQualityAndSystemPanel, FieldWritersAndQualityReader) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("kind");
  w.string("set_quality");
  serialize_stream_quality(w, StreamQuality::High);
  w.end_object();
  EXPECT_EQ(out, R"({"kind":"set_quality","quality":"high"})");

  const std::pair<SystemPanel, std::string_view> panels[] = {
      {SystemPanel::DisplaySettings, R"({"panel":"display_settings"})"},
      {SystemPanel::ProgramsAndFeatures, R"({"panel":"programs_and_features"})"},
      {SystemPanel::GroupPolicy, R"({"panel":"group_policy"})"},
      {SystemPanel::Unknown, R"({"panel":"unknown"})"},
  };
  for (const auto& [panel, text] : panels) {
    std::string panel_out;
    json::Writer pw(panel_out);
    pw.begin_object();
    serialize_system_panel(pw, panel);
    pw.end_object();
    EXPECT_EQ(panel_out, text);
  }

  for (auto q : {StreamQuality::Low, StreamQuality::Medium, StreamQuality::High}) {
    EXPECT_EQ(deserialize_stream_quality(buffered(json::to_json(q))), q);
  }
  EXPECT_EQ(deserialize_stream_quality(buffered(R"("medium")")), StreamQuality::Medium);
  EXPECT_EQ(deserialize_stream_quality(buffered(R"({"high":null})")), StreamQuality::High);
  EXPECT_EQ(deserialize_stream_quality(buffered(R"({"high":{}})")), StreamQuality::High);
  const ErrorCase errors[] = {
      {R"("ultra")", "unknown variant `ultra`, expected one of `low`, `medium`, `high`"},
      {R"("High")", "unknown variant `High`, expected one of `low`, `medium`, `high`"},
      {R"(2)", "invalid type: integer `2`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"({"high":1})", "invalid type: integer `1`, expected unit"},
      {R"({"low":null,"high":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(error_of([&] { return deserialize_stream_quality(buffered(c.input)); }), c.expected) << c.input;
  }
}

TEST(DisplayMode, WidthThenHeightBothRequired) {
  EXPECT_EQ(json::to_json(DisplayMode{2560, 1440}), R"({"width":2560,"height":1440})");
  EXPECT_EQ(json::from_content<DisplayMode>(buffered(R"({"height":1,"x":0,"width":2})")), (DisplayMode{2, 1}));
  EXPECT_EQ(json::from_content<DisplayMode>(buffered(R"([3,4])")), (DisplayMode{3, 4}));
  EXPECT_EQ(error_of([] { return json::from_content<DisplayMode>(buffered(R"({"width":2})")); }),
            "missing field `height`");
  EXPECT_EQ(error_of([] { return json::from_content<DisplayMode>(buffered(R"({"width":2,"width":2,"height":1})")); }),
            "duplicate field `width`");
}

}  // namespace
}  // namespace brimvale::proto
