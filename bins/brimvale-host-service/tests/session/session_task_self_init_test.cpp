#include "session_task_test_support.hpp"

#include <algorithm>

#include "brimvale/host_engine/password.hpp"

namespace brimvale::host_service::win::session::session_task_testing {
namespace {

constexpr const char* kSelfInitReply =
    R"({"relay_addr":"relay-p.example:4433","ticket":"t-1","expires_at":"2026-01-31T08:15:02Z",)"
    R"("relay":{"display_name":"P","region":"eu","tls_fingerprint":"p-pin"},)"
    R"("code_mode_access":"org-only","blackout_window_classes":"A\nB","blackout_title_patterns":"*secret*",)"
    R"("policy_name":"Strict","policy_hash":"h-1","lock_host_on_disconnect":true,"multi_viewer":true,)"
    R"("allow_audio":false,"rotate_password_on_disconnect":false})";

bool self_init_is_generated(const std::string& password) {
  return password.size() == host_engine::kPasswordLength &&
         std::all_of(password.begin(), password.end(),
                     [](char c) { return host_engine::kPasswordAlphabet.find(c) != std::string_view::npos; });
}

TEST_F(SessionTaskTest, SelfInitBuildsTheRequestFromTheStateAndTheRelayAssignment) {
  FakeConductor conductor;
  conductor.script("/api/v1/devices/self/relay-connect", json_reply(200, kSelfInitReply));
  const ServiceState state = provisioned_state(conductor);
  state_->save(state);
  start();
  push_agent(7);
  ASSERT_TRUE(wait_calls(1));

  const RelayCall call = relay_.calls().at(0);
  EXPECT_EQ(call.relay_addr, "relay-p.example:4433");
  EXPECT_EQ(call.relay_tls_fingerprint, "p-pin");
  EXPECT_EQ(call.password, "stored-pw");
  EXPECT_EQ(call.desired_code, "123456789");
  EXPECT_EQ(call.owner_device_id, Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"));
  EXPECT_EQ(call.code_mode_access, "org-only");
  EXPECT_EQ(call.blackout_window_classes, "A\nB");
  EXPECT_EQ(call.blackout_title_patterns, "*secret*");
  EXPECT_EQ(call.policy.allow_audio, false);
  EXPECT_EQ(call.policy.allow_clipboard, std::nullopt);  // unset stays unset
  EXPECT_TRUE(call.lock_host_on_disconnect);
  EXPECT_TRUE(call.multi_viewer);
  EXPECT_EQ(call.agent_session, 7u);
  {
    std::lock_guard lock(applied_policy_hash_->mutex);
    EXPECT_EQ(applied_policy_hash_->value, "h-1");
  }
  EXPECT_EQ(state_->load(), state);  // a stored password is not touched

  ASSERT_EQ(conductor.request_count(), 1u);
  EXPECT_EQ(conductor.requests()[0].header("Authorization"), "Bearer device-cred-1");
  ASSERT_EQ(lines_with("self-init: building CodeSessionRequest").size(), 1u);
  EXPECT_NE(lines_with("self-init: building CodeSessionRequest").front().find(
                " INFO brimvale_host_service::win::session: self-init: building CodeSessionRequest (brimvale-desk not "
                "present) relay=\"relay-p.example:4433\" policy_name=Some(\"Strict\") policy_hash=Some(\"h-1\") "
                "has_desired_code=true has_owner_device_id=true"),
            std::string::npos)
      << lines_with("self-init: building CodeSessionRequest").front();
  EXPECT_NE(lines_with("DIAG driving code-mode session").front().find(
                "source=\"self-init\" rotate_pw_raw=0 rotate_code_raw=2 lock_raw=1"),
            std::string::npos);
}

TEST_F(SessionTaskTest, SelfInitTakesTheDesiredCodeAndOwnerFromTheState) {
  struct Case {
    std::optional<std::string> public_id_raw;
    std::optional<std::string> device_id;
    OptText desired_code;
    std::optional<Uuid> owner;
  };
  const Uuid id = Uuid::parse("00112233445566778899aabbccddeeff");
  const Case cases[] = {
      {"123 456 789", "00112233-4455-6677-8899-aabbccddeeff", "123456789", id},
      {"123-456-789", "{00112233-4455-6677-8899-AABBCCDDEEFF}", "123456789", id},
      {"1234 5678", "00112233445566778899aabbccddeeff", std::nullopt, id},
      {"1234567890", "not a uuid", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"１２３456789", std::nullopt, std::nullopt, std::nullopt},  // only ASCII digits count
  };
  FakeConductor conductor;
  conductor.script("/api/v1/devices/self/relay-connect", json_reply(200, kSelfInitReply));
  start();
  std::size_t n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.public_id_raw.value_or("(none)"));
    ServiceState state = provisioned_state(conductor);
    state.device_public_id_raw = k.public_id_raw;
    state.device_id = k.device_id;
    state_->save(state);
    push_agent();
    ++n;
    ASSERT_TRUE(wait_calls(n));
    EXPECT_EQ(relay_.calls().back().desired_code, k.desired_code);
    EXPECT_EQ(relay_.calls().back().owner_device_id, k.owner);
    stop_session();
    ASSERT_TRUE(eventually([&] { return relay_.abandoned() == static_cast<int>(n); }));
  }
}

TEST_F(SessionTaskTest, SelfInitReplacesOnlyAMissingOrBlankStoredPassword) {
  struct Case {
    std::optional<std::string> stored;
    bool generated;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true}, {"   ", true}, {"\t \n", true}, {" ab cd ", false}, {"x", false},
  };
  FakeConductor conductor;
  conductor.script("/api/v1/devices/self/relay-connect", json_reply(200, kSelfInitReply));
  start();
  std::size_t n = 0;
  std::size_t generated = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored.value_or("(none)"));
    ServiceState state = provisioned_state(conductor);
    state.pairing_password = k.stored;
    state_->save(state);
    push_agent();
    ++n;
    ASSERT_TRUE(wait_calls(n));
    const std::string used = relay_.calls().back().password;
    const ServiceState after = state_->load();
    if (k.generated) {
      ++generated;
      EXPECT_TRUE(self_init_is_generated(used)) << used;
      EXPECT_EQ(after.pairing_password, used);  // saved for every later self-init
    } else {
      EXPECT_EQ(used, *k.stored);  // as stored, blanks included
      EXPECT_EQ(after, state);
    }
    EXPECT_EQ(lines_with("self-init: generated + persisted initial pairing password (stable hereafter)").size(),
              generated);
    stop_session();
    ASSERT_TRUE(eventually([&] { return relay_.abandoned() == static_cast<int>(n); }));
  }
}

TEST_F(SessionTaskTest, AnUnreachableConductorDeclinesAndRetriesAfterTheRetryDelay) {
  FakeConductor conductor;
  conductor.script("/api/v1/devices/self/relay-connect", json_reply(503, R"({"error":"down"})"));
  state_->save(provisioned_state(conductor));
  start();
  auto first = push_agent();
  ASSERT_TRUE(wait_pending({kSelfInitRetryDelay}));
  EXPECT_NE(lines_with("self-init: device_relay_connect failed; will retry").at(0).find(
                " WARN brimvale_host_service::win::session: self-init: device_relay_connect failed; will retry "
                "error=503 Service Unavailable: down"),
            std::string::npos);
  EXPECT_EQ(lines_with("session_task: self-init declined (conductor unreachable); retrying shortly").size(), 1u);
  EXPECT_FALSE(first->released());
  EXPECT_TRUE(events().empty());
  {
    std::lock_guard lock(applied_policy_hash_->mutex);
    EXPECT_EQ(applied_policy_hash_->value, std::nullopt);
  }

  clock_.advance(kSelfInitRetryDelay);
  ASSERT_TRUE(eventually([&] { return first->released(); }));
  // The next agent tries again; this time the conductor answers.
  conductor.script("/api/v1/devices/self/relay-connect", json_reply(200, kSelfInitReply));
  auto second = push_agent();
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(conductor.request_count(), 2u);
}

TEST_F(SessionTaskTest, ABumpEndsTheDeclinedWaitEarly) {
  FakeConductor conductor;
  conductor.script("/api/v1/devices/self/relay-connect", json_reply(500, ""));
  state_->save(provisioned_state(conductor));
  start();
  auto first = push_agent();
  ASSERT_TRUE(wait_pending({kSelfInitRetryDelay}));
  start_code_session(desk_request());
  ASSERT_TRUE(eventually([&] { return first->released(); }));
  EXPECT_TRUE(eventually([&] { return clock_.pending().empty(); }));
  push_agent();
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(relay_.calls().at(0).password, "desk-pw-1");
}

TEST_F(SessionTaskTest, AStateThatCannotBeReadParksTheTask) {
  std::filesystem::create_directories(brimvale_dir());
  host_service::testing::write_file(state_file(), "{not json");
  start();
  auto agent = push_agent();
  ASSERT_TRUE(wait_line("parking idle (holding agent)"));
  ASSERT_EQ(lines_with("self-init: ServiceState::load failed; skipping").size(), 1u);
  EXPECT_NE(lines_with("self-init: ServiceState::load failed; skipping").front().find(" WARN "), std::string::npos);
  EXPECT_FALSE(agent->released());
}

}  // namespace
}  // namespace brimvale::host_service::win::session::session_task_testing
