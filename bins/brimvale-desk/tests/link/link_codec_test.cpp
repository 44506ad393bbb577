#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "service_link/link_codec.hpp"

namespace brimvale::desk {
namespace {

using proto::UiEvent;
namespace ev = proto::ui_event;

// The decoder's message for `payload`, "" when it decodes.
template <class Decode>
std::string decode_failure(Decode decode, std::string_view payload) {
  try {
    decode(payload);
    return "";
  } catch (const DecodeError& e) {
    return e.text();
  }
}

std::string nested(int levels) {
  // The message object is the first level; each further level is an array inside a skipped member.
  std::string inner;
  for (int i = 1; i < levels; ++i) inner += "[";
  for (int i = 1; i < levels; ++i) inner += "]";
  return R"({"kind":"ok","x":)" + (levels > 1 ? inner : std::string("0")) + "}";
}

TEST(LinkCodec, WritersGiveTheExactDocuments) {
  proto::ui_bound::StartCodeSession minimal{"relay:443", "pw"};
  proto::ui_bound::StartCodeSession with_false = minimal;
  with_false.allow_audio = false;
  proto::ui_bound::StartCodeSession escaped = minimal;
  escaped.desired_code = std::string("q\"b\\l\nc\x01") + "\xc3\xa9/";
  const std::pair<std::string, std::string_view> cases[] = {
      {serialize_hello(ui_hello()), R"({"kind":"ui","protocol_version":5})"},
      {serialize_hello(proto::hello::Agent{5, 2}), R"({"kind":"agent","protocol_version":5,"session_id":2})"},
      {serialize_ui_bound(proto::ui_bound::Ping{}), R"({"kind":"ping"})"},
      {serialize_ui_bound(minimal), R"({"kind":"start_code_session","relay_addr":"relay:443","password":"pw"})"},
      {serialize_ui_bound(with_false),
       R"({"kind":"start_code_session","relay_addr":"relay:443","password":"pw","allow_audio":false})"},
      {serialize_ui_bound(escaped),
       "{\"kind\":\"start_code_session\",\"relay_addr\":\"relay:443\",\"password\":\"pw\","
       "\"desired_code\":\"q\\\"b\\\\l\\nc\\u0001\xc3\xa9/\"}"},
      {serialize_ui_bound(proto::ui_bound::SetMachineConfig{}), R"({"kind":"set_machine_config"})"},
      {serialize_ui_bound(proto::ui_bound::ProvisionWithToken{"tok", std::nullopt}),
       R"({"kind":"provision_with_token","install_token":"tok"})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(LinkCodec, UiEventReaderTable) {
  struct Case {
    std::string_view payload;
    std::string_view failure;  // "" when it decodes
  };
  const std::string deepest_allowed = nested(127);
  const std::string too_deep = nested(128);
  const Case cases[] = {
      {R"({"active_mode":null,"active_user_session":null,"paired_with_viewer":false,"kind":"status","connected_to_relay":true})",
       ""},
      {R"({"kind":"code_session_status","status":"error"})", ""},
      {R"({"kind":"code_session_status","status":"Error"})",
       "unknown variant `Error`, expected one of `connecting`, `waiting`, `paired`, `reconnecting`, `idle`, `error`"},
      {R"({"kind":"config"})", "missing field `has_credential`"},
      {R"({"kind":"config","has_credential":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"config","has_credential":true,"conductor_url":null})", ""},
      {R"({"kind":"hello"})",
       "unknown variant `hello`, expected one of `pong`, `status`, `code_session_status`, `config`, `provision_result`"},
      {R"({"kind":"pong","kind":"pong"})", "duplicate field `kind`"},
      {R"({"status":"idle"})", "missing field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("pong")", "invalid type: string \"pong\", expected internally tagged enum UiEvent"},
      {R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":true,"active_user_session":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"provision_result","ok":true,"error":"a","error":"b"})", "duplicate field `error`"},
      {"{\"kind\":\"pong\"}\n", ""},
      {R"({"kind":"pong"} {"kind":"pong"})", "trailing characters"},
      {R"({"kind":"pong","n":[[{"a":null}]],"x":"y"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_failure(deserialize_ui_event, c.payload), c.failure) << c.payload;
  }
  EXPECT_EQ(deserialize_ui_event(cases[0].payload), UiEvent(ev::Status{true, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(deserialize_ui_event(cases[1].payload), UiEvent(ev::CodeSessionStatus{proto::CodeSessionPhase::Error}));
  EXPECT_EQ(decode_failure(deserialize_hello_ack, deepest_allowed), "");
  EXPECT_EQ(decode_failure(deserialize_hello_ack, too_deep), "recursion limit exceeded");
}

TEST(LinkCodec, HelloAckReaderTable) {
  struct Case {
    std::string_view payload;
    std::string_view failure;
  };
  const Case cases[] = {
      {R"({"kind":"ok","reason":7,"anything":{"a":[1,2]}})", ""},
      {R"({"service_version":5,"kind":"version_mismatch"})", ""},
      {R"({"kind":"version_mismatch","service_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"version_mismatch","service_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"version_mismatch","service_version":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"kind":"version_mismatch"})", "missing field `service_version`"},
      {R"({"kind":"rejected","reason":"a","reason":"b"})", "duplicate field `reason`"},
      {R"({"kind":"rejected","reason":null})", "invalid type: null, expected a string"},
      {R"({"kind":"Ok"})", "unknown variant `Ok`, expected one of `ok`, `version_mismatch`, `rejected`"},
      {"null", "invalid type: null, expected internally tagged enum HelloAck"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_failure(deserialize_hello_ack, c.payload), c.failure) << c.payload;
  }
  EXPECT_EQ(deserialize_hello_ack(cases[1].payload), proto::HelloAck(proto::hello_ack::VersionMismatch{5}));
}

TEST(LinkCodec, TextFormsNeverShowThePassword) {
  EXPECT_EQ(hello_ack_debug_text(proto::hello_ack::Ok{}), "Ok");
  EXPECT_EQ(hello_ack_debug_text(proto::hello_ack::VersionMismatch{5}), "VersionMismatch { service_version: 5 }");
  EXPECT_EQ(hello_ack_debug_text(proto::hello_ack::Rejected{"a\"b\\c\td\re\nf"}),
            R"(Rejected { reason: "a\"b\\c\td\re\nf" })");
  EXPECT_EQ(ui_event_debug_text(ev::Pong{}), "Pong");
  const std::string password = "hunter2!";
  const std::string text =
      ui_event_debug_text(ev::CodeSessionStatus{proto::CodeSessionPhase::Waiting, "123", password});
  EXPECT_EQ(text.find(password), std::string::npos) << text;
  EXPECT_EQ(text,
            R"(CodeSessionStatus { status: Waiting, code: Some("123"), password: Some(<hidden>), message: None, )"
            R"(rejected_code: None, viewer_name: None, viewer_phone: None, viewer_avatar: None })");
  EXPECT_NE(ui_event_debug_text(ev::CodeSessionStatus{proto::CodeSessionPhase::Idle}).find("password: None"),
            std::string::npos);
}

}  // namespace
}  // namespace brimvale::desk
