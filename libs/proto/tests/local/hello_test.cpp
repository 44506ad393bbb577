#include <gtest/gtest.h>

#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/hello.hpp"
#include "test_support.hpp"

namespace brimvale::proto {
namespace {

using testing::decode_error;
using testing::ErrorCase;

TEST(Hello, GoldenEncodingsOfEveryVariant) {
  const std::pair<Hello, std::string_view> hellos[] = {
      {hello::Ui{5}, R"({"kind":"ui","protocol_version":5})"},
      {hello::Agent{5, 1}, R"({"kind":"agent","protocol_version":5,"session_id":1})"},
      {hello::Agent{5, 4294967295u}, R"({"kind":"agent","protocol_version":5,"session_id":4294967295})"},
  };
  for (const auto& [value, text] : hellos) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(decode<Hello>(text), value) << text;
  }
  const std::pair<HelloAck, std::string_view> acks[] = {
      {hello_ack::Ok{}, R"({"kind":"ok"})"},
      {hello_ack::VersionMismatch{5}, R"({"kind":"version_mismatch","service_version":5})"},
      {hello_ack::Rejected{"ui pipe accepts Hello::Ui only"},
       R"({"kind":"rejected","reason":"ui pipe accepts Hello::Ui only"})"},
  };
  for (const auto& [value, text] : acks) {
    EXPECT_EQ(encode(value), text);
    EXPECT_EQ(decode<HelloAck>(text), value) << text;
  }
}

TEST(Hello, TagAnywhereAndExtraKeysIgnored) {
  const Hello ui5{hello::Ui{5}};
  EXPECT_EQ(decode<Hello>(R"({"protocol_version":5,"kind":"ui"})"), ui5);
  EXPECT_EQ(decode<Hello>(R"({"kind":"ui","protocol_version":5,"session_id":3})"), ui5);
  const HelloAck ok{hello_ack::Ok{}};
  EXPECT_EQ(decode<HelloAck>(R"({"kind":"ok","reason":"x","n":[1,{}]})"), ok);
  EXPECT_EQ(decode<Hello>(" \r\n{\"kind\":\"agent\",\"session_id\":2,\"protocol_version\":4}\n\t"),
            Hello(hello::Agent{4, 2}));
  EXPECT_EQ(decode<Hello>(R"(["agent",5,7])"), Hello(hello::Agent{5, 7})) << "the array form";
}

TEST(Hello, DecodeErrors) {
  const ErrorCase hellos[] = {
      {R"({"kind":"agent","protocol_version":5})", "missing field `session_id`"},
      {R"({"kind":"agent"})", "missing field `protocol_version`"},
      {R"({"kind":"agent","protocol_version":-1,"session_id":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"ui","protocol_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"ui","protocol_version":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"kind":"ui","protocol_version":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"kind":"UI","protocol_version":5})", "unknown variant `UI`, expected `agent` or `ui` at line 1 column 12"},
      {R"({"kind":"Agent","protocol_version":5})",
       "unknown variant `Agent`, expected `agent` or `ui` at line 1 column 15"},
      {R"({"protocol_version":5})", "missing field `kind` at line 1 column 22"},
      {R"({"kind":"ui","kind":"ui","protocol_version":5})", "duplicate field `kind` at line 1 column 19"},
      {R"({"kind":"ui","protocol_version":5,"protocol_version":5})", "duplicate field `protocol_version`"},
      {R"("ui")", "invalid type: string \"ui\", expected internally tagged enum Hello at line 1 column 4"},
      {R"(["agent",5])", "invalid length 1, expected struct variant Hello::Agent with 2 elements"},
      {R"({"kind":"ui","protocol_version":5} {})", "trailing characters at line 1 column 36"},
  };
  for (const auto& c : hellos) EXPECT_EQ(decode_error<Hello>(c.input), c.expected) << c.input;

  const ErrorCase acks[] = {
      {R"({"kind":"rejected"})", "missing field `reason`"},
      {R"({"kind":"rejected","reason":null})", "invalid type: null, expected a string"},
      {R"({"kind":"Ok"})",
       "unknown variant `Ok`, expected one of `ok`, `version_mismatch`, `rejected` at line 1 column 12"},
      {R"(null)", "invalid type: null, expected internally tagged enum HelloAck at line 1 column 4"},
  };
  for (const auto& c : acks) EXPECT_EQ(decode_error<HelloAck>(c.input), c.expected) << c.input;
}

TEST(Hello, PipeDecisionTable) {
  struct Row {
    LocalPipe pipe;
    Hello received;
    std::string_view reply;
    std::optional<std::string_view> error;
  };
  const Row rows[] = {
      {LocalPipe::Ui, hello::Ui{5}, R"({"kind":"ok"})", std::nullopt},
      {LocalPipe::Ui, hello::Ui{4}, R"({"kind":"version_mismatch","service_version":5})", std::nullopt},
      {LocalPipe::Ui, hello::Agent{5, 1}, R"({"kind":"rejected","reason":"ui pipe accepts Hello::Ui only"})",
       std::nullopt},
      {LocalPipe::Agent, hello::Agent{5, 1}, R"({"kind":"ok"})", std::nullopt},
      {LocalPipe::Agent, hello::Agent{6, 1}, R"({"kind":"version_mismatch","service_version":5})",
       "agent protocol version mismatch (agent=6, service=5)"},
      {LocalPipe::Agent, hello::Ui{5}, R"({"kind":"rejected","reason":"agent pipe accepts Hello::Agent only"})",
       "UI hello on agent pipe"},
  };
  for (const auto& row : rows) {
    const HelloDecision d = decide_hello(row.pipe, row.received);
    EXPECT_EQ(encode(d.reply), row.reply);
    EXPECT_EQ(d.error, row.error) << row.reply;
    EXPECT_EQ(d.accepted(), row.reply == R"({"kind":"ok"})");
  }
}

TEST(Hello, TagMatcherFromText) {
  json::TextReader agent(R"( "agent")");
  EXPECT_EQ(deserialize_hello_tag(agent), 0u);
  json::TextReader ui(R"("ui")");
  EXPECT_EQ(deserialize_hello_tag(ui), 1u);
  json::TextReader desk(R"("desk")");
  try {
    deserialize_hello_tag(desk);
    FAIL() << "desk is no Hello";
  } catch (const json::JsonError& e) {
    EXPECT_STREQ(e.what(), "unknown variant `desk`, expected `agent` or `ui` at line 1 column 6");
  }
  json::TextReader empty("  ");
  EXPECT_THROW(deserialize_hello_tag(empty), json::JsonError);
}

TEST(Hello, DiagnosticForms) {
  EXPECT_EQ(debug_form(Hello{hello::Agent{5, 2}}), "Agent { protocol_version: 5, session_id: 2 }");
  EXPECT_EQ(debug_form(Hello{hello::Ui{5}}), "Ui { protocol_version: 5 }");
  EXPECT_EQ(debug_form(HelloAck{hello_ack::Ok{}}), "Ok");
  EXPECT_EQ(debug_form(HelloAck{hello_ack::Rejected{"a \"b\""}}), R"(Rejected { reason: "a \"b\"" })");
}

}  // namespace
}  // namespace brimvale::proto
