#include <gtest/gtest.h>

#include "lib/session_snapshot.hpp"

namespace brimvale::desk {
namespace {

using proto::CodeSessionPhase;

TEST(SessionSnapshot, JsonFormTable) {
  SessionSnapshot with_code = idle_session_snapshot();
  with_code.status = CodeSessionPhase::Waiting;
  with_code.code = "123";
  with_code.viewer_name = "Ann";
  SessionSnapshot with_password = with_code;
  with_password.password = "pw";
  SessionSnapshot empty_relay;
  empty_relay.relay = SessionRelay{"", ""};
  empty_relay.message = "";
  SessionSnapshot everything;
  everything.status = CodeSessionPhase::Paired;
  everything.code = "1";
  everything.password = "2";
  everything.message = "3";
  everything.relay = SessionRelay{"Relay", "eu"};
  everything.rejected_code = "4";
  everything.viewer_name = "5";
  everything.viewer_phone = "6";
  everything.viewer_avatar = "7";
  SessionSnapshot escaped;
  escaped.viewer_name = std::string("A\"n\\n\x01\n");
  const std::pair<SessionSnapshot, std::string_view> cases[] = {
      {idle_session_snapshot(), R"({"status":"idle","code":null,"message":null,"relay":null})"},
      {with_code, R"({"status":"waiting","code":"123","message":null,"relay":null,"viewer_name":"Ann"})"},
      {with_password,
       R"({"status":"waiting","code":"123","password":"pw","message":null,"relay":null,"viewer_name":"Ann"})"},
      {empty_relay, R"({"status":"idle","code":null,"message":"","relay":{"display_name":"","region":""}})"},
      {everything,
       R"({"status":"paired","code":"1","password":"2","message":"3","relay":{"display_name":"Relay","region":"eu"},)"
       R"("rejected_code":"4","viewer_name":"5","viewer_phone":"6","viewer_avatar":"7"})"},
      {escaped, R"({"status":"idle","code":null,"message":null,"relay":null,"viewer_name":"A\"n\\n\u0001\n"})"},
  };
  for (const auto& [snapshot, text] : cases) EXPECT_EQ(serialize_session_snapshot(snapshot), text);
}

TEST(SessionSnapshot, BuiltFromAPushWhateverThePhase) {
  struct Case {
    proto::ui_event::CodeSessionStatus pushed;
    std::string_view json;
  };
  const Case cases[] = {
      {{CodeSessionPhase::Reconnecting}, R"({"status":"reconnecting","code":null,"message":null,"relay":null})"},
      {{CodeSessionPhase::Idle, "123"}, R"({"status":"idle","code":"123","message":null,"relay":null})"},
      {{CodeSessionPhase::Connecting}, R"({"status":"connecting","code":null,"message":null,"relay":null})"},
      {{CodeSessionPhase::Error, std::nullopt, std::nullopt, "down"},
       R"({"status":"error","code":null,"message":"down","relay":null})"},
      {{CodeSessionPhase::Paired, "9", "pw", std::nullopt, "8", "Ann", "+1", "av"},
       R"({"status":"paired","code":"9","password":"pw","message":null,"relay":null,"rejected_code":"8",)"
       R"("viewer_name":"Ann","viewer_phone":"+1","viewer_avatar":"av"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_session_snapshot(snapshot_of_code_status(c.pushed)), c.json);
}

}  // namespace
}  // namespace brimvale::desk
