#include <gtest/gtest.h>

#include "brimvale/base/json.hpp"
#include "win/state/service_state.hpp"

namespace brimvale::host_service {
namespace {

std::string decode_error(std::string_view text) {
  try {
    (void)decode_service_state(text);
  } catch (const json::JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

ServiceState every_text() {
  ServiceState s;
  s.conductor_url = "https://conductor.example";
  s.device_credential = "cred";
  s.pairing_password = "pw";
  s.device_id = "dev";
  s.device_public_id = "123-456-789";
  s.device_public_id_raw = "123456789";
  s.organization_id = "org";
  s.organization_name = "Acme";
  s.deployment_id = "dep";
  s.deployment_name = "Main";
  s.organization_logo_url = "https://l/o.png";
  s.deployment_logo_url = "https://l/d.png";
  return s;
}

constexpr std::string_view kEveryText =
    "{\n"
    "  \"conductor_url\": \"https://conductor.example\",\n"
    "  \"device_credential\": \"cred\",\n"
    "  \"pairing_password\": \"pw\",\n"
    "  \"device_id\": \"dev\",\n"
    "  \"device_public_id\": \"123-456-789\",\n"
    "  \"device_public_id_raw\": \"123456789\",\n"
    "  \"organization_id\": \"org\",\n"
    "  \"organization_name\": \"Acme\",\n"
    "  \"deployment_id\": \"dep\",\n"
    "  \"deployment_name\": \"Main\",\n"
    "  \"organization_logo_url\": \"https://l/o.png\",\n"
    "  \"deployment_logo_url\": \"https://l/d.png\"\n"
    "}";

TEST(ServiceState, GoldenTexts) {
  EXPECT_EQ(encode_service_state(ServiceState{}), "{}");
  EXPECT_EQ(decode_service_state("{}"), ServiceState{});
  EXPECT_EQ(decode_service_state(" \n{ }\r\n"), ServiceState{});

  EXPECT_EQ(encode_service_state(every_text()), kEveryText) << "twelve keys, no decommissioned";
  EXPECT_EQ(decode_service_state(kEveryText), every_text());

  ServiceState retired = every_text();
  retired.decommissioned = true;
  std::string expected(kEveryText.substr(0, kEveryText.size() - 2));
  expected += ",\n  \"decommissioned\": true\n}";
  EXPECT_EQ(encode_service_state(retired), expected) << "thirteen keys, decommissioned last";
  EXPECT_EQ(decode_service_state(expected), retired);

  ServiceState sparse;
  sparse.pairing_password = "";
  sparse.deployment_name = "D";
  sparse.decommissioned = true;
  EXPECT_EQ(encode_service_state(sparse),
            "{\n  \"pairing_password\": \"\",\n  \"deployment_name\": \"D\",\n  \"decommissioned\": true\n}");
  ServiceState url_only;
  url_only.conductor_url = "u";
  EXPECT_EQ(encode_service_state(url_only), "{\n  \"conductor_url\": \"u\"\n}");
}

TEST(ServiceState, TextsAreEscapedOnce) {
  ServiceState s;
  s.organization_name = "A \"B\" \\ C\t\x01 \xC3\xA9/";
  const std::string text = encode_service_state(s);
  EXPECT_EQ(text, "{\n  \"organization_name\": \"A \\\"B\\\" \\\\ C\\t\\u0001 \xC3\xA9/\"\n}");
  EXPECT_EQ(decode_service_state(text), s);
}

TEST(ServiceState, MachineCredentialMigrates) {
  const ServiceState old = decode_service_state(R"({"machine_credential":"legacy","conductor_url":"u"})");
  EXPECT_EQ(old.device_credential, "legacy");
  EXPECT_EQ(encode_service_state(old), "{\n  \"conductor_url\": \"u\",\n  \"device_credential\": \"legacy\"\n}");
  EXPECT_EQ(decode_error(R"({"device_credential":"a","machine_credential":"b"})"),
            "duplicate field `device_credential` at line 1 column 45");
  EXPECT_EQ(decode_error("{\n  \"machine_credential\": \"b\",\n  \"device_credential\": \"a\"\n}"),
            "duplicate field `device_credential` at line 3 column 21");
}

TEST(ServiceState, UnknownKeysAreReadOverAndDropped) {
  const ServiceState s = decode_service_state(
      R"({"host_display_name":"PC","nested":{"a":[1,{"b":null}],"c":"}"},"device_id":"d"})");
  ServiceState expected;
  expected.device_id = "d";
  EXPECT_EQ(s, expected);
  EXPECT_EQ(encode_service_state(s), "{\n  \"device_id\": \"d\"\n}");
}

TEST(ServiceState, NullsAndFlags) {
  EXPECT_EQ(decode_service_state(R"({"pairing_password":null,"organization_logo_url":null})"), ServiceState{});
  EXPECT_EQ(decode_service_state(R"({"decommissioned":false})"), ServiceState{});
  EXPECT_TRUE(decode_service_state(R"({"decommissioned":true})").decommissioned);
  // Fields in any order read the same; the array form may end after any value.
  ServiceState two;
  two.conductor_url = "u";
  two.device_credential = "c";
  EXPECT_EQ(decode_service_state(R"({"device_credential":"c","conductor_url":"u"})"), two);
  EXPECT_EQ(decode_service_state(R"(["u","c"])"), two);
}

TEST(ServiceState, DecodeErrors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"decommissioned":null})", "invalid type: null, expected a boolean at line 1 column 22"},
      {R"({"decommissioned":1})", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
      {R"({"device_id":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"device_id":["d"]})", "invalid type: sequence, expected a string at line 1 column 13"},
      {R"({"device_id":"a","device_id":"b"})", "duplicate field `device_id` at line 1 column 28"},
      {R"([])", "<no error>"},
      {R"("state")", "invalid type: string \"state\", expected struct ServiceState at line 1 column 7"},
      {R"(null)", "invalid type: null, expected struct ServiceState at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {R"({"device_id":"a")", "EOF while parsing an object at line 1 column 16"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_error(text), expected) << text;
}

TEST(ServiceState, WrittenTextReadsBackTheSameRecord) {
  ServiceState cases[4];
  cases[1] = every_text();
  cases[2] = every_text();
  cases[2].decommissioned = true;
  cases[3].device_public_id_raw = "\n";
  cases[3].decommissioned = true;
  for (const auto& s : cases) EXPECT_EQ(decode_service_state(encode_service_state(s)), s);
  static_assert(proto::kNoDebugForm<ServiceState>, "the state holds the device credential and pairing password");
}

}  // namespace
}  // namespace brimvale::host_service
