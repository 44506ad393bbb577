#include <gtest/gtest.h>

#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/ui.hpp"
#include "test_support.hpp"

namespace brimvale::proto {
namespace {

using testing::decode_error;
using testing::ErrorCase;

ui_bound::StartCodeSession full_start() {
  ui_bound::StartCodeSession s;
  s.relay_addr = "relay.example:443";
  s.password = "pw";
  s.desired_code = "123456789";
  s.owner_device_id = "00112233-4455-6677-8899-aabbccddeeff";
  s.relay_tls_fingerprint = "ab";
  s.code_mode_access = "anyone";
  s.blackout_window_classes = "A\nB";
  s.blackout_title_patterns = "*secret*";
  s.rotate_password_on_disconnect = true;
  s.rotate_code_on_disconnect = false;
  s.lock_host_on_disconnect = true;
  s.remove_remote_wallpaper = false;
  s.show_remote_cursor = true;
  s.allow_input_blocking = false;
  s.allow_audio = true;
  s.allow_blackout = false;
  s.allow_clipboard = true;
  s.allow_file_transfer = false;
  s.restrict_file_transfer_to_home = true;
  s.multi_viewer = false;
  return s;
}

TEST(UiBound, GoldenEncodingsOfEveryVariant) {
  ui_bound::SetMachineConfig config{"https://c", "cred", "dev", "raw", "org", "Org", "host", "fp", "dep", "Dep"};
  const std::pair<UiBound, std::string_view> cases[] = {
      {ui_bound::Ping{}, R"({"kind":"ping"})"},
      {ui_bound::QueryStatus{}, R"({"kind":"query_status"})"},
      {ui_bound::StartCodeSession{"r:1", "pw"}, R"({"kind":"start_code_session","relay_addr":"r:1","password":"pw"})"},
      {full_start(),
       R"({"kind":"start_code_session","relay_addr":"relay.example:443","password":"pw","desired_code":"123456789",)"
       R"("owner_device_id":"00112233-4455-6677-8899-aabbccddeeff","relay_tls_fingerprint":"ab",)"
       R"("code_mode_access":"anyone","blackout_window_classes":"A\nB","blackout_title_patterns":"*secret*",)"
       R"("rotate_password_on_disconnect":true,"rotate_code_on_disconnect":false,"lock_host_on_disconnect":true,)"
       R"("remove_remote_wallpaper":false,"show_remote_cursor":true,"allow_input_blocking":false,"allow_audio":true,)"
       R"("allow_blackout":false,"allow_clipboard":true,"allow_file_transfer":false,)"
       R"("restrict_file_transfer_to_home":true,"multi_viewer":false})"},
      {ui_bound::StopSession{}, R"({"kind":"stop_session"})"},
      {ui_bound::SetMachineConfig{}, R"({"kind":"set_machine_config"})"},
      {config,
       R"({"kind":"set_machine_config","conductor_url":"https://c","device_credential":"cred","device_id":"dev",)"
       R"("device_public_id_raw":"raw","organization_id":"org","organization_name":"Org","host_display_name":"host",)"
       R"("machine_fingerprint":"fp","deployment_id":"dep","deployment_name":"Dep"})"},
      {ui_bound::QueryConfig{}, R"({"kind":"query_config"})"},
      {ui_bound::RotatePassword{"new"}, R"({"kind":"rotate_password","password":"new"})"},
      {ui_bound::ProvisionWithToken{"tok", std::nullopt}, R"({"kind":"provision_with_token","install_token":"tok"})"},
      {ui_bound::ProvisionWithToken{"tok", "https://c"},
       R"({"kind":"provision_with_token","install_token":"tok","conductor_url":"https://c"})"},
      {ui_bound::ClearProvisioning{}, R"({"kind":"clear_provisioning"})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(decode<UiBound>(text), value) << text;
  }
}

TEST(UiBound, OptionalFieldsAbsentNullOrOmitted) {
  const auto minimal = decode<UiBound>(R"({"password":"p","relay_addr":"r","kind":"start_code_session"})");
  EXPECT_EQ(minimal, UiBound(ui_bound::StartCodeSession{"r", "p"})) << "all 18 other fields none";
  EXPECT_EQ(encode(minimal), R"({"kind":"start_code_session","relay_addr":"r","password":"p"})");

  const auto nulls = decode<UiBound>(
      R"({"kind":"start_code_session","relay_addr":"r","password":"p","allow_audio":null,"desired_code":null})");
  EXPECT_EQ(nulls, minimal);
  EXPECT_EQ(decode<UiBound>(R"({"kind":"ping","password":"x","n":{"a":[]}})"), UiBound(ui_bound::Ping{}));
  EXPECT_EQ(decode<UiBound>(R"({"kind":"provision_with_token","install_token":"t"})"),
            UiBound(ui_bound::ProvisionWithToken{"t", std::nullopt}));
}

TEST(UiBound, DecodeErrors) {
  const ErrorCase cases[] = {
      {R"({"kind":"start_code_session","relay_addr":"r"})", "missing field `password`"},
      {R"({"kind":"start_code_session"})", "missing field `relay_addr`"},
      {R"({"kind":"start_code_session","relay_addr":"r","password":"p","allow_audio":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"start_code_session","relay_addr":"r","password":"p","blackout_window_classes":["A"]})",
       "invalid type: sequence, expected a string"},
      {R"({"kind":"start_code_session","relay_addr":"r","password":"p","password":"q"})",
       "duplicate field `password`"},
      {R"({"kind":"Ping"})",
       "unknown variant `Ping`, expected one of `ping`, `query_status`, `start_code_session`, `stop_session`, "
       "`set_machine_config`, `query_config`, `rotate_password`, `provision_with_token`, `clear_provisioning` "
       "at line 1 column 14"},
      {R"({"kind":"start_session"})",
       "unknown variant `start_session`, expected one of `ping`, `query_status`, `start_code_session`, "
       "`stop_session`, `set_machine_config`, `query_config`, `rotate_password`, `provision_with_token`, "
       "`clear_provisioning` at line 1 column 23"},
      {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"rotate_password"})", "missing field `password`"},
      {R"({"kind":"rotate_password","password":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"provision_with_token","conductor_url":"c"})", "missing field `install_token`"},
      {R"(["rotate_password"])", "invalid length 0, expected struct variant UiBound::RotatePassword with 1 element"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum UiBound at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<UiBound>(c.input), c.expected) << c.input;
}

TEST(UiBound, TagMatcherFromText) {
  json::TextReader r(R"("set_machine_config")");
  EXPECT_EQ(deserialize_ui_bound_tag(r), 4u);
  json::TextReader number("0");
  try {
    deserialize_ui_bound_tag(number);
    FAIL() << "positions come only from buffered content";
  } catch (const json::JsonError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `0`, expected variant identifier at line 1 column 1");
  }
}

TEST(UiEvent, GoldenEncodingsOfEveryVariant) {
  const std::pair<UiEvent, std::string_view> cases[] = {
      {ui_event::Pong{}, R"({"kind":"pong"})"},
      {ui_event::Status{}, R"({"kind":"status","connected_to_relay":false,"paired_with_viewer":false,)"
                           R"("active_user_session":null,"active_mode":null})"},
      {ui_event::Status{true, true, 2, SessionMode::Code},
       R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":true,"active_user_session":2,)"
       R"("active_mode":"code"})"},
      {ui_event::Status{false, false, std::nullopt, SessionMode::Ticket},
       R"({"kind":"status","connected_to_relay":false,"paired_with_viewer":false,"active_user_session":null,)"
       R"("active_mode":"ticket"})"},
      {ui_event::CodeSessionStatus{CodeSessionPhase::Connecting}, R"({"kind":"code_session_status","status":"connecting"})"},
      {ui_event::CodeSessionStatus{CodeSessionPhase::Paired, "123456789", "pw", "m", "987654321", "Ann", "+1",
                                   "av"},
       R"({"kind":"code_session_status","status":"paired","code":"123456789","password":"pw","message":"m",)"
       R"("rejected_code":"987654321","viewer_name":"Ann","viewer_phone":"+1","viewer_avatar":"av"})"},
      {ui_event::CodeSessionStatus{CodeSessionPhase::Waiting}, R"({"kind":"code_session_status","status":"waiting"})"},
      {ui_event::CodeSessionStatus{CodeSessionPhase::Reconnecting},
       R"({"kind":"code_session_status","status":"reconnecting"})"},
      {ui_event::CodeSessionStatus{CodeSessionPhase::Idle}, R"({"kind":"code_session_status","status":"idle"})"},
      {ui_event::CodeSessionStatus{CodeSessionPhase::Error, std::nullopt, std::nullopt, "relay down"},
       R"({"kind":"code_session_status","status":"error","message":"relay down"})"},
      {ui_event::Config{}, R"({"kind":"config","has_credential":false})"},
      {ui_event::Config{"https://c", true, "raw", "Org", "https://o.png", "https://d.png"},
       R"({"kind":"config","conductor_url":"https://c","has_credential":true,"device_public_id_raw":"raw",)"
       R"("organization_name":"Org","organization_logo_url":"https://o.png","deployment_logo_url":"https://d.png"})"},
      {ui_event::ProvisionResult{true}, R"({"kind":"provision_result","ok":true})"},
      {ui_event::ProvisionResult{false, "bad token", "raw", "Org"},
       R"({"kind":"provision_result","ok":false,"error":"bad token","device_public_id_raw":"raw",)"
       R"("organization_name":"Org"})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(decode<UiEvent>(text), value) << text;
  }
}

TEST(UiEvent, DecodeErrors) {
  const ErrorCase cases[] = {
      {R"({"kind":"code_session_status","status":"failed"})",
       "unknown variant `failed`, expected one of `connecting`, `waiting`, `paired`, `reconnecting`, `idle`, "
       "`error`"},
      {R"({"kind":"code_session_status"})", "missing field `status`"},
      {R"({"kind":"config"})", "missing field `has_credential`"},
      {R"({"kind":"status","connected_to_relay":true})", "missing field `paired_with_viewer`"},
      {R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":false,"active_mode":"Code"})",
       "unknown variant `Code`, expected `ticket` or `code`"},
      {R"({"kind":"status","connected_to_relay":1,"paired_with_viewer":false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":false,"active_user_session":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"provision_result"})", "missing field `ok`"},
      {R"({"kind":"Pong"})",
       "unknown variant `Pong`, expected one of `pong`, `status`, `code_session_status`, `config`, "
       "`provision_result` at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<UiEvent>(c.input), c.expected) << c.input;
  // Optional keys absent read as none; a status without the two optional keys still decodes.
  EXPECT_EQ(decode<UiEvent>(R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":true})"),
            UiEvent(ui_event::Status{true, true, std::nullopt, std::nullopt}));
}

TEST(UiEvent, PhaseHasADiagnosticForm) {
  EXPECT_EQ(debug_form(CodeSessionPhase::Reconnecting), "Reconnecting");
  EXPECT_EQ(debug_form(std::optional<SessionMode>(SessionMode::Ticket)), "Some(Ticket)");
  static_assert(kNoDebugForm<UiBound>, "the desk app's requests carry passwords and credentials");
  EXPECT_EQ(debug_form(UiEvent(ui_event::CodeSessionStatus{CodeSessionPhase::Paired, "123456789", "secret-pw"})),
            R"(CodeSessionStatus { status: Paired, code: Some("123456789"), password: Some(<hidden>), message: None, )"
            R"(rejected_code: None, viewer_name: None, viewer_phone: None, viewer_avatar: None })");
  EXPECT_EQ(debug_form(UiEvent(ui_event::Status{true, false, 3, std::nullopt})),
            "Status { connected_to_relay: true, paired_with_viewer: false, active_user_session: Some(3), "
            "active_mode: None }");
}

}  // namespace
}  // namespace brimvale::proto
