#include "brimvale/testing/error_text.hpp"
#include <gtest/gtest.h>

#include "brimvale/base/json.hpp"
#include "brimvale/conductor_client/records.hpp"
#include "brimvale/proto/debug_form.hpp"

namespace brimvale::conductor_client {
namespace {

template <class T>
std::string decode_error(std::string_view text) {
  return brimvale::testing::json_decode_error<T>(text);
}

struct ErrorCase {
  std::string_view input;
  std::string_view expected;
};

constexpr std::string_view kExchange =
    R"({"device":{"id":"d1","public_id":"123-456-789","public_id_raw":"123456789","display_name":"PC"},)"
    R"("deployment":{"id":"dep","name":"Main","logo_url":null},)"
    R"("organization":{"id":"org","name":"Acme","logo_url":"https://l/o.png","tier":"gold"},)"
    R"("credential":"secret-cred"})";

TEST(ExchangeResp, ReadsNestedRecords) {
  const auto r = json::from_json<ExchangeResp>(kExchange);
  EXPECT_EQ(r.device, (DeviceInfo{"d1", "123-456-789", "123456789", "PC"}));
  EXPECT_EQ(r.deployment, (DeploymentInfo{"dep", "Main", std::nullopt}));
  EXPECT_EQ(r.organization, (OrganizationInfo{"org", "Acme", "https://l/o.png"}));
  EXPECT_EQ(r.credential, "secret-cred");
  // Keys in any order read the same.
  EXPECT_EQ(json::from_json<ExchangeResp>(
                R"({"credential":"secret-cred","organization":{"logo_url":"https://l/o.png","name":"Acme","id":"org"},)"
                R"("deployment":{"name":"Main","id":"dep"},)"
                R"("device":{"display_name":"PC","public_id_raw":"123456789","public_id":"123-456-789","id":"d1"}})"),
            r);
  EXPECT_EQ(proto::debug_form(r.organization), R"(OrganizationInfo { id: "org", name: "Acme", logo_url: Some("https://l/o.png") })");
  EXPECT_EQ(proto::debug_form(r).find("secret-cred"), std::string::npos) << "the credential is never shown";
  EXPECT_NE(proto::debug_form(r).find("credential: <hidden>"), std::string::npos);
}

TEST(ExchangeResp, DecodeErrors) {
  const ErrorCase cases[] = {
      {R"({"device":{"id":"d","public_id":"p","public_id_raw":"r","display_name":"n"},)"
       R"("deployment":{"id":"a","name":"b"},"organization":{"id":"o"},"credential":"c"})",
       "missing field `name` at line 1 column 136"},
      {R"({"device":{"id":"d","public_id":"p","public_id_raw":"r","display_name":"n"},)"
       R"("deployment":{"id":"a","name":"b"},"organization":null,"credential":"c"})",
       "invalid type: null, expected struct OrganizationInfo at line 1 column 130"},
      {R"({"device":{"id":"d","public_id":"p","public_id_raw":"r","display_name":"n"},)"
       R"("deployment":{"id":"a","name":"b"},"organization":{"id":"o","name":"n"}})",
       "missing field `credential` at line 1 column 148"},
      {R"({"device":{"id":"d","public_id":"p","public_id_raw":"r"}})", "missing field `display_name` at line 1 column 56"},
      {R"({"device":{"id":"d","id":"e"}})", "duplicate field `id` at line 1 column 24"},
      {R"({"credential":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"([])", "invalid length 0, expected struct ExchangeResp with 4 elements at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct ExchangeResp at line 1 column 3"},
      {R"(oops)", "expected value at line 1 column 1"},
      {R"(nope)", "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<ExchangeResp>(c.input), c.expected) << c.input;
}

TEST(OrganizationInfo, LogoAbsentNullOrEmpty) {
  EXPECT_EQ(json::from_json<OrganizationInfo>(R"({"id":"i","name":"n"})").logo_url, std::nullopt);
  EXPECT_EQ(json::from_json<OrganizationInfo>(R"({"id":"i","name":"n","logo_url":null})").logo_url, std::nullopt);
  EXPECT_EQ(json::from_json<OrganizationInfo>(R"({"id":"i","name":"n","logo_url":""})").logo_url, "");
  EXPECT_EQ(json::from_json<DeploymentInfo>(R"(["i","n"])"), (DeploymentInfo{"i", "n", std::nullopt}));
  EXPECT_EQ(decode_error<OrganizationInfo>(R"({"id":"i","name":"n","logo_url":nul})"), "expected ident at line 1 column 36");
  EXPECT_EQ(decode_error<OrganizationInfo>(R"({"id":"i","name":"n","logo_url":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 33");
  EXPECT_EQ(decode_error<DeploymentInfo>(R"(["i"])"), "invalid length 1, expected struct DeploymentInfo with 3 elements at line 1 column 5");
}

TEST(RelayBriefInfo, ExtraKeysAndFingerprint) {
  EXPECT_EQ(json::from_json<RelayBriefInfo>(R"({"id":7,"port":443,"display_name":"Frankfurt","region":"eu"})"),
            (RelayBriefInfo{"Frankfurt", "eu", std::nullopt}));
  EXPECT_EQ(json::from_json<RelayBriefInfo>(R"({"display_name":"F","region":"eu","tls_fingerprint":"AB"})").tls_fingerprint,
            "AB");
  EXPECT_EQ(decode_error<RelayBriefInfo>(R"({"display_name":"F"})"), "missing field `region` at line 1 column 20");
}

TEST(RelayPickResp, RelayIsRequired) {
  EXPECT_EQ(json::from_json<RelayPickResp>(R"({"relay_addr":"r:443","relay":{"display_name":"F","region":"eu"}})"),
            (RelayPickResp{"r:443", {"F", "eu", std::nullopt}}));
  EXPECT_EQ(decode_error<RelayPickResp>(R"({"relay_addr":"r","relay":null})"),
            "invalid type: null, expected struct RelayBriefInfo at line 1 column 30");
  EXPECT_EQ(decode_error<RelayPickResp>(R"({"relay_addr":"r"})"), "missing field `relay` at line 1 column 18");
  EXPECT_EQ(decode_error<RelayPickResp>(R"({"relay":{"display_name":"F","region":"eu"}})"),
            "missing field `relay_addr` at line 1 column 44");
}

constexpr std::string_view kMinimalConnect = R"({"relay_addr":"r:443","ticket":"t","expires_at":"2024-05-01T12:00:00Z"})";

TEST(RelayConnectResp, MinimalAndFull) {
  const auto minimal = json::from_json<RelayConnectResp>(kMinimalConnect);
  RelayConnectResp expected;
  expected.relay_addr = "r:443";
  expected.ticket = "t";
  expected.expires_at = Timestamp{1714564800, 0, 0};
  EXPECT_EQ(minimal, expected) << "every other member unset";

  const auto full = json::from_json<RelayConnectResp>(
      R"({"relay_addr":"r:443","ticket":"t","expires_at":"2024-05-01T14:00:00.25+02:00",)"
      R"("relay":{"display_name":"F","region":"eu","tls_fingerprint":"ab"},"code_mode_access":"anyone",)"
      R"("rotate_code_on_disconnect":true,"rotate_password_on_disconnect":false,"lock_host_on_disconnect":null,)"
      R"("blackout_window_classes":"A\nB","blackout_title_patterns":"*x*","remove_remote_wallpaper":true,)"
      R"("show_remote_cursor":false,"policy_id":"00112233-4455-6677-8899-AABBCCDDEEFF","policy_name":"P",)"
      R"("policy_hash":"h","allow_input_blocking":true,"allow_audio":false,"allow_blackout":true,)"
      R"("allow_clipboard":false,"allow_file_transfer":true,"restrict_file_transfer_to_home":false,)"
      R"("multi_viewer":true,"unknown":{"nested":[1,2]}})");
  EXPECT_EQ(full.expires_at, (Timestamp{1714564800, 250000000, 7200}));
  EXPECT_EQ(full.relay, (RelayBriefInfo{"F", "eu", "ab"}));
  EXPECT_EQ(full.rotate_code_on_disconnect, true);
  EXPECT_EQ(full.rotate_password_on_disconnect, false);
  EXPECT_EQ(full.lock_host_on_disconnect, std::nullopt);
  EXPECT_EQ(full.blackout_window_classes, "A\nB");
  EXPECT_EQ(full.policy_id, Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"));
  EXPECT_EQ(full.multi_viewer, true);
  const auto array_form = json::from_json<RelayConnectResp>(R"(["r:443","t","2024-05-01T12:00:00Z",null,"x"])");
  EXPECT_EQ(array_form.code_mode_access, "x");
  EXPECT_EQ(array_form.relay, std::nullopt);
  EXPECT_EQ(proto::debug_form(minimal).find("ticket: <hidden>, expires_at: 2024-05-01T12:00:00Z"),
            std::string(R"(RelayConnectResp { relay_addr: "r:443", )").size());
}

TEST(RelayConnectResp, DecodeErrors) {
  const std::string head = R"({"relay_addr":"r","ticket":"t","expires_at":"2024-05-01T12:00:00Z",)";
  const std::string clipboard_true = head + R"("allow_clipboard":"true"})";
  const std::string windows_array = head + R"("blackout_window_classes":["a"]})";
  const std::string short_uuid = head + R"("policy_id":"00112233-4455-6677-8899-aabbccddeef"})";
  const std::string relay_no_region = head + R"("relay":{"display_name":"F"}})";
  const std::string twice = head + R"("allow_audio":true,"allow_audio":true})";
  const ErrorCase cases[] = {
      {R"({"relay_addr":"r","expires_at":"2024-05-01T12:00:00Z"})", "missing field `ticket` at line 1 column 54"},
      {R"({"expires_at":"2024-05-01T12:00:00Z"})", "missing field `relay_addr` at line 1 column 37"},
      {clipboard_true, "invalid type: string \"true\", expected a boolean at line 1 column 91"},
      {windows_array, "invalid type: sequence, expected a string at line 1 column 93"},
      {short_uuid, "UUID parsing failed: invalid group length in group 5: expected 12, found 11 at line 1 column 117"},
      {relay_no_region, "missing field `region` at line 1 column 95"},
      {twice, "duplicate field `allow_audio` at line 1 column 99"},
      {R"({"relay_addr":"r","ticket":"t","expires_at":1714564800})",
       "invalid type: integer `1714564800`, expected a string at line 1 column 54"},
      {R"({"relay_addr":"r","ticket":"t","expires_at":"2024-05-01"})",
       "timestamp: unexpected end before the separator at line 1 column 57"},
      {R"(["r","t"])", "invalid length 2, expected struct RelayConnectResp with 22 elements at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<RelayConnectResp>(c.input), c.expected) << c.input;
  EXPECT_EQ(json::from_json<RelayConnectResp>(head + R"("allow_clipboard":null})").allow_clipboard, std::nullopt);
  EXPECT_EQ(json::from_json<RelayConnectResp>(head + R"("allow_clipboard":false})").allow_clipboard, false);
  EXPECT_EQ(json::from_json<RelayConnectResp>(head + R"("relay":null})").relay, std::nullopt);
  EXPECT_EQ(json::from_json<RelayConnectResp>(head + R"("policy_id":"{00112233-4455-6677-8899-AABBCCDDEEFF}"})").policy_id,
            Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"));
}

TEST(Timestamp, AcceptedForms) {
  const std::pair<std::string_view, Timestamp> cases[] = {
      {"1970-01-01T00:00:00Z", {0, 0, 0}},
      {"1970-01-01t00:00:00z", {0, 0, 0}},
      {"1970-01-01 00:00:01Z", {1, 0, 0}},
      {"1970-01-01_00:00:00.123456789123+00:00", {0, 123456789, 0}},
      {"2000-02-29T23:59:59.5-05:30", {951888599, 500000000, -19800}},
      {"1969-12-31T23:59:59Z", {-1, 0, 0}},
      {"2024-05-01T12:00:00+02:00", {1714557600, 0, 7200}},
  };
  for (const auto& [text, t] : cases) EXPECT_EQ(Timestamp::parse(text), t) << text;
  EXPECT_EQ(Timestamp::parse("2024-05-01T14:00:00.250+02:00").to_string(), "2024-05-01T14:00:00.25+02:00");
  EXPECT_EQ(Timestamp::parse("2000-02-29T23:59:59.5-05:30").to_string(), "2000-02-29T23:59:59.5-05:30");
  EXPECT_EQ(Timestamp::parse("1969-12-31T23:59:59z").to_string(), "1969-12-31T23:59:59Z");
}

TEST(Timestamp, RefusedForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2024-05-01", "timestamp: unexpected end before the separator"},
      {"2024-05-01T", "timestamp: unexpected end before the hour"},
      {"24-05-01T00:00:00Z", "timestamp: invalid year"},
      {"2024/05/01T00:00:00Z", "timestamp: invalid month"},
      {"2024-13-01T00:00:00Z", "timestamp: month out of range"},
      {"2023-02-29T00:00:00Z", "timestamp: day out of range"},
      {"2024-05-01T24:00:00Z", "timestamp: hour out of range"},
      {"2024-05-01T12:60:00Z", "timestamp: minute out of range"},
      {"2024-05-01T12:00:60Z", "timestamp: second out of range"},
      {"2024-05-01T12:00:00", "timestamp: unexpected end before the offset"},
      {"2024-05-01T12:00:00.Z", "timestamp: invalid fraction"},
      {"2024-05-01T12:00:00+0200", "timestamp: invalid offset minute"},
      {"2024-05-01T12:00:00+24:00", "timestamp: offset hour out of range"},
      {"2024-05-01T12:00:00 UTC", "timestamp: invalid offset"},
      {"2024-05-01T12:00:00Zx", "timestamp: trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    try {
      (void)Timestamp::parse(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string_view(e.what()), message) << text;
    }
  }
}

TEST(DeviceHeartbeatResp, DefaultsAndUpdateMode) {
  const auto empty = json::from_json<DeviceHeartbeatResp>("{}");
  EXPECT_EQ(empty, DeviceHeartbeatResp{});
  EXPECT_FALSE(empty.install_pending_update);
  const std::pair<std::string_view, std::optional<std::string>> modes[] = {
      {R"("manual")", "manual"}, {R"("auto")", "auto"}, {R"("disabled")", "disabled"}, {R"("Manual")", std::nullopt},
      {R"("weekly")", std::nullopt}, {R"("")", std::nullopt}, {R"(" auto")", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& [value, mode] : modes) {
    EXPECT_EQ(json::from_json<DeviceHeartbeatResp>(R"({"update_mode":)" + std::string(value) + "}").update_mode, mode)
        << value;
  }
  const auto full = json::from_json<DeviceHeartbeatResp>(
      R"({"update_mode":"auto","install_pending_update":true,"current_policy_hash":"abc",)"
      R"("pending_diagnostic_request":{"request_id":"00112233445566778899aabbccddeeff","source":"admin",)"
      R"("description":"slow"}})");
  EXPECT_TRUE(full.install_pending_update);
  EXPECT_EQ(full.current_policy_hash, "abc");
  EXPECT_EQ(full.pending_diagnostic_request,
            (PendingDiagnosticRequest{Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"), "admin", "slow"}));
  EXPECT_EQ(json::from_json<DeviceHeartbeatResp>(R"(["manual",true])").install_pending_update, true);

  const ErrorCase cases[] = {
      {R"({"install_pending_update":null})", "invalid type: null, expected a boolean at line 1 column 30"},
      {R"({"update_mode":1})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"pending_diagnostic_request":{"source":"a"}})", "missing field `request_id` at line 1 column 44"},
      {R"({"pending_diagnostic_request":{"request_id":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 45"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<DeviceHeartbeatResp>(c.input), c.expected) << c.input;
  EXPECT_EQ(json::from_json<PendingDiagnosticRequest>(R"({"request_id":"00112233-4455-6677-8899-aabbccddeeff"})").source,
            "");
}

TEST(ErrEnvelope, MessageOfAFailedCall) {
  EXPECT_EQ(error_message_of(R"({"error":"device not found"})"), "device not found");
  EXPECT_EQ(error_message_of(R"({"error":""})"), "");
  EXPECT_EQ(error_message_of(R"({"code":7,"error":"x"})"), "x");
  EXPECT_EQ(error_message_of("Bad Gateway"), "Bad Gateway") << "plain text is shown unchanged";
  EXPECT_EQ(error_message_of(R"({"message":"m"})"), R"({"message":"m"})");
  EXPECT_EQ(error_message_of(""), "");
  EXPECT_EQ(decode_error<ErrEnvelope>(R"({})"), "missing field `error` at line 1 column 2");
  EXPECT_EQ(decode_error<ErrEnvelope>(R"({"error":"x"} x)"), "trailing characters at line 1 column 15");
}

}  // namespace
}  // namespace brimvale::conductor_client
