#include "session_task_test_support.hpp"

#include <algorithm>

#include "brimvale/host_engine/password.hpp"

namespace brimvale::host_service::win::session::session_task_testing {
namespace {

bool is_generated_password(const std::string& password) {
  return password.size() == host_engine::kPasswordLength &&
         std::all_of(password.begin(), password.end(),
                     [](char c) { return host_engine::kPasswordAlphabet.find(c) != std::string_view::npos; });
}

// The pin failure a relay connection reports, as a chain of causes.
std::exception_ptr pin_failure() {
  return std::make_exception_ptr(Error(
      "connect to relay", std::make_exception_ptr(Error("invalid peer certificate",
                                                        std::make_exception_ptr(Error("FingerprintMismatch"))))));
}

// ---- stopping ----

class SessionTaskStopTest : public SessionTaskTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionTaskStopTest, AbandonsTheRunningSessionWithoutRotationReArmOrDelay) {
  const bool desk_stop = GetParam();
  FakeConductor conductor;
  ServiceState state = provisioned_state(conductor);
  state_->save(state);
  CodeSessionRequest request = desk_request();
  request.rotate_password_on_disconnect = true;  // must not apply to a stopped session
  put_request(request);
  relay_.push(RelayOutcome::until_stopped());
  start();
  auto agent = push_agent(4);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(host_status_tx_.borrow(), (HostStatus{4, false, false}));

  if (desk_stop) {
    stop_session();
  } else {
    bump_cancel_epoch(hub_.cancel_epoch);
  }
  ASSERT_TRUE(wait_line("StopSession received; aborting in-flight session"));
  EXPECT_EQ(lines_with("StopSession received; aborting in-flight session").front().find(
                " INFO brimvale_host_service::win::session: StopSession received; aborting in-flight session "
                "auth_is_code=true") != std::string::npos,
            true)
      << lines_with("StopSession received").front();
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events(), (std::vector<CodeSessionEvent>{code_event::Connecting{}, code_event::Idle{}}));
  EXPECT_EQ(relay_.abandoned(), 1);
  EXPECT_TRUE(eventually([&] { return agent->released(); }));
  EXPECT_TRUE(clock_.pending().empty());
  EXPECT_EQ(slot_content(), std::nullopt);
  EXPECT_EQ(state_->load(), state);  // no rotation
  EXPECT_TRUE(lines_with("re-arming").empty());
  EXPECT_TRUE(lines_with("DIAG post-session decision").empty());
}

INSTANTIATE_TEST_SUITE_P(StopOrPolicyBump, SessionTaskStopTest, ::testing::Bool());

TEST_F(SessionTaskTest, ShutdownEndsEveryWaitWithoutTheClockMoving) {
  // Parked on an anonymous host, then the restart pause after a failed session.
  start();
  auto agent = push_agent();
  ASSERT_TRUE(wait_line("parking idle (holding agent)"));
  shutdown_tx_.send(true);
  ASSERT_TRUE(wait_ended());
  EXPECT_NO_THROW(run(task_->join()));
  EXPECT_TRUE(eventually([&] { return agent->released(); }));
}

TEST_F(SessionTaskTest, ShutdownDuringTheRestartPauseEndsTheTask) {
  put_request(desk_request());
  relay_.push(RelayOutcome::fails_with(std::make_exception_ptr(Error("relay went away"))));
  start();
  push_agent();
  ASSERT_TRUE(wait_pending({kSessionRestartDelay}));
  shutdown_tx_.send(true);
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(relay_.call_count(), 1u);
}

TEST_F(SessionTaskTest, AClosedAgentChannelEndsTheTask) {
  start();
  agent_tx_.reset();
  ASSERT_TRUE(wait_ended());
  ASSERT_EQ(lines_with("agent channel closed; session task exiting").size(), 1u);
  EXPECT_NE(lines_with("agent channel closed").front().find(" WARN brimvale_host_service::win::session: "),
            std::string::npos);
}

// ---- after a session ----

TEST_F(SessionTaskTest, NormalEndReArmsTheSlotWithTheCodeJustUsedAndDrivesItAgainAtOnce) {
  put_request(desk_request());
  relay_.push(RelayOutcome::ends_with(session_code("987654321")));
  start();
  push_agent(2);
  ASSERT_TRUE(wait_line("re-arming code-mode slot for retry-on-disconnect"));
  EXPECT_NE(lines_with("re-arming code-mode slot").front().find("keep_code=true"), std::string::npos);
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events(), (std::vector<CodeSessionEvent>{code_event::Connecting{}, code_event::Reconnecting{}}));
  EXPECT_TRUE(clock_.pending().empty());
  EXPECT_NE(lines_with("DIAG post-session decision").at(0).find(
                "rotate_pw_on_disconnect=false rotate_code_on_disconnect=false should_rotate=false"),
            std::string::npos);

  // The next agent drives the re-armed request: same relay and password, the kept code.
  auto second = push_agent(3);
  ASSERT_TRUE(wait_calls(2));
  const RelayCall call = relay_.calls().at(1);
  EXPECT_EQ(call.desired_code, "987654321");
  EXPECT_EQ(call.password, "desk-pw-1");
  EXPECT_EQ(call.relay_addr, "relay-a.example:4433");
  EXPECT_EQ(call.agent_session, 3u);
  ASSERT_EQ(lines_with("DIAG driving code-mode session").size(), 2u);
  EXPECT_NE(lines_with("DIAG driving code-mode session").at(1).find("source=\"brimvale-desk\""), std::string::npos);
}

TEST_F(SessionTaskTest, AFilledSlotIsNotReArmed) {
  put_request(desk_request());
  relay_.push(RelayOutcome::until_stopped());
  start();
  push_agent();
  ASSERT_TRUE(wait_calls(1));
  // A fresh request arrives without a bump, then the session ends by itself.
  CodeSessionRequest fresh = desk_request();
  fresh.relay_addr = "fresh.example:1";
  put_request(fresh);
  shutdown_tx_.send(true);  // the scripted session ends without a code at shutdown
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(lines_with("code-mode slot already filled (StopSession or fresh request); not retrying").size(), 1u);
  EXPECT_EQ(slot_content(), fresh);
}

TEST_F(SessionTaskTest, FailureWithPinRefreshPublishesErrorReArmsWithTheNewRelayAndPauses) {
  struct Case {
    const char* name;
    ScriptedReply conductor_reply;
    const char* refresh_line;
    std::string expected_addr;
    OptText expected_pin;
  };
  FakeConductor conductor;
  const Case cases[] = {
      {"new address and pin",
       json_reply(200, R"({"relay_addr":"relay-b.example:4433","ticket":"t","expires_at":"2026-01-31T08:15:02Z",)"
                       R"("relay":{"display_name":"B","region":"eu","tls_fingerprint":"new-pin"}})"),
       "INFO brimvale_host_service::win::session: TLS fingerprint mismatch — refreshed from conductor "
       "new_relay_addr=\"relay-b.example:4433\" new_fingerprint=\"new-pin\" prev_fingerprint=\"old-pin\"",
       "relay-b.example:4433", "new-pin"},
      {"no pin in the reply",
       json_reply(200, R"({"relay_addr":"relay-c.example:4433","ticket":"t","expires_at":"2026-01-31T08:15:02Z",)"
                       R"("relay":null})"),
       "INFO brimvale_host_service::win::session: TLS fingerprint mismatch — refreshed from conductor "
       "new_relay_addr=\"relay-c.example:4433\" new_fingerprint=\"(unchanged, conductor returned None)\" "
       "prev_fingerprint=\"old-pin\"",
       "relay-c.example:4433", "old-pin"},
      {"no address in the reply",
       json_reply(200, R"({"relay_addr":" ","ticket":"t","expires_at":"2026-01-31T08:15:02Z","relay":null})"),
       "WARN brimvale_host_service::win::session: TLS fingerprint mismatch — refresh returned None; will keep "
       "retrying with stale fingerprint",
       "relay-a.example:4433", "old-pin"},
      {"conductor failure", json_reply(503, R"({"error":"maintenance"})"),
       "WARN brimvale_host_service::win::session: TLS fingerprint mismatch — conductor refresh failed; will keep "
       "retrying error=device_relay_connect (refresh path, configured): 503 Service Unavailable: maintenance",
       "relay-a.example:4433", "old-pin"},
  };
  state_->save(provisioned_state(conductor));
  start();
  std::size_t attempts = 0;
  std::size_t failures = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    conductor.script("/api/v1/devices/self/relay-connect", k.conductor_reply);
    const std::size_t events_before = events().size();
    put_request(desk_request());
    relay_.push(RelayOutcome::fails_with(pin_failure()));
    push_agent();
    ++attempts;
    ++failures;
    ASSERT_TRUE(wait_pending({kSessionRestartDelay}));
    ASSERT_EQ(lines_with("TLS fingerprint mismatch").size(), failures);
    EXPECT_NE(lines_with("TLS fingerprint mismatch").back().find(k.refresh_line), std::string::npos)
        << lines_with("TLS fingerprint mismatch").back();
    EXPECT_NE(lines_with("session failed; will retry on next agent").back().find(
                  " WARN brimvale_host_service::win::session: session failed; will retry on next agent "
                  "error=connect to relay: invalid peer certificate: FingerprintMismatch"),
              std::string::npos);
    ASSERT_TRUE(wait_events(events_before + 3));
    const auto all = events();
    EXPECT_EQ(std::vector<CodeSessionEvent>(all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end()),
              (std::vector<CodeSessionEvent>{code_event::Connecting{}, code_event::Error{"connect to relay"},
                                             code_event::Reconnecting{}}));
    const auto rearmed = slot_content();
    ASSERT_TRUE(rearmed);
    EXPECT_EQ(rearmed->relay_addr, k.expected_addr);
    EXPECT_EQ(rearmed->relay_tls_fingerprint, k.expected_pin);
    EXPECT_EQ(rearmed->desired_code, "111222333");  // no code kept after a failure
    EXPECT_EQ(rearmed->password, "desk-pw-1");
    // The pause ends, and the next agent drives the re-armed request.
    relay_.push(RelayOutcome::until_stopped());
    clock_.advance(kSessionRestartDelay);
    ASSERT_TRUE(eventually([&] { return clock_.pending().empty(); }));
    push_agent();
    ++attempts;
    ASSERT_TRUE(wait_calls(attempts));
    EXPECT_EQ(relay_.calls().back().relay_addr, k.expected_addr);
    EXPECT_EQ(relay_.calls().back().relay_tls_fingerprint, k.expected_pin);
    stop_session();
    ASSERT_TRUE(eventually([&] { return relay_.abandoned() == static_cast<int>(failures); }));
    // The stop publishes Idle after the session is abandoned: the case ends with it, so the
    // next case's events start after it.
    ASSERT_TRUE(wait_events(events_before + 5));
    const auto closed = events();
    EXPECT_EQ(std::vector<CodeSessionEvent>(closed.begin() + static_cast<std::ptrdiff_t>(events_before), closed.end()),
              (std::vector<CodeSessionEvent>{code_event::Connecting{}, code_event::Error{"connect to relay"},
                                             code_event::Reconnecting{}, code_event::Connecting{},
                                             code_event::Idle{}}));
  }
}

TEST_F(SessionTaskTest, AnAnonymousHostRefreshesThroughThePublicPick) {
  FakeConductor conductor;
  ServiceState anonymous;
  anonymous.conductor_url = conductor.base_url();
  state_->save(anonymous);
  conductor.script("/api/v1/relays/pick",
                   json_reply(200, R"({"relay_addr":"public.example:4433","relay":{"display_name":"P",)"
                                   R"("region":"eu","tls_fingerprint":"pub-pin"}})"));
  put_request(desk_request());
  relay_.push(RelayOutcome::fails_with(pin_failure()));
  start();
  push_agent();
  ASSERT_TRUE(wait_pending({kSessionRestartDelay}));
  ASSERT_EQ(conductor.request_count(), 1u);
  EXPECT_EQ(conductor.requests()[0].method, "GET");
  EXPECT_EQ(conductor.requests()[0].header("Authorization"), std::nullopt);
  const auto rearmed = slot_content();
  ASSERT_TRUE(rearmed);
  EXPECT_EQ(rearmed->relay_addr, "public.example:4433");
  EXPECT_EQ(rearmed->relay_tls_fingerprint, "pub-pin");
}

TEST_F(SessionTaskTest, AFailureThatIsNotAPinFailureAsksTheConductorNothing) {
  FakeConductor conductor;
  state_->save(provisioned_state(conductor));
  put_request(desk_request());
  relay_.push(RelayOutcome::fails_with(
      std::make_exception_ptr(Error("register with relay", std::make_exception_ptr(Error("timed out"))))));
  start();
  push_agent();
  ASSERT_TRUE(wait_pending({kSessionRestartDelay}));
  EXPECT_EQ(conductor.request_count(), 0u);
  EXPECT_TRUE(lines_with("TLS fingerprint mismatch").empty());
  ASSERT_TRUE(wait_events(3));
  EXPECT_EQ(events().at(1), CodeSessionEvent(code_event::Error{"register with relay"}));
  EXPECT_EQ(slot_content(), desk_request());
}

TEST_F(SessionTaskTest, PasswordRotationOnAProvisionedHostSavesANewPasswordAndDoesNotReArm) {
  FakeConductor conductor;
  const ServiceState before = provisioned_state(conductor);
  state_->save(before);
  CodeSessionRequest request = desk_request();
  request.rotate_password_on_disconnect = true;
  put_request(request);
  relay_.push(RelayOutcome::ends_with(session_code("987654321")));
  start();
  push_agent();
  ASSERT_TRUE(wait_line("rotate-on-disconnect: persisted fresh password; next try_self_init will re-register with it"));
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events(), (std::vector<CodeSessionEvent>{code_event::Connecting{}, code_event::Idle{}}));
  ServiceState after = state_->load();
  ASSERT_TRUE(after.pairing_password);
  EXPECT_NE(after.pairing_password, before.pairing_password);
  EXPECT_TRUE(is_generated_password(*after.pairing_password)) << *after.pairing_password;
  after.pairing_password = before.pairing_password;
  EXPECT_EQ(after, before);  // nothing else changed
  EXPECT_EQ(slot_content(), std::nullopt);
  EXPECT_TRUE(lines_with("re-arming").empty());
  EXPECT_TRUE(clock_.pending().empty());
}

TEST_F(SessionTaskTest, RotationPoliciesOnAnAnonymousHostOrForTheCodeAloneChangeNoPassword) {
  struct Case {
    const char* name;
    TriState rotate_password;
    TriState rotate_code;
    bool warns_code_alone;
  };
  const Case cases[] = {
      {"password rotation, anonymous", true, std::nullopt, false},
      {"code rotation alone", false, true, true},
  };
  ServiceState anonymous;
  anonymous.pairing_password = "kept-pw";
  state_->save(anonymous);
  start();
  std::size_t n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CodeSessionRequest request = desk_request();
    request.rotate_password_on_disconnect = k.rotate_password;
    request.rotate_code_on_disconnect = k.rotate_code;
    put_request(request);
    relay_.push(RelayOutcome::ends_with(session_code("987654321")));
    push_agent();
    ++n;
    ASSERT_TRUE(wait_line("DIAG post-session decision", n));
    ASSERT_TRUE(wait_events(2 * n));
    EXPECT_EQ(events().back(), CodeSessionEvent(code_event::Idle{}));
    EXPECT_EQ(state_->load(), anonymous);
    EXPECT_EQ(slot_content(), std::nullopt);
    EXPECT_EQ(lines_with("code rotation alone is not yet implemented").size(), k.warns_code_alone ? 1u : 0u);
  }
  EXPECT_NE(lines_with("code rotation alone").front().find(
                " WARN brimvale_host_service::win::session: rotate_code_on_disconnect=true but no password rotation "
                "policy set; code rotation alone is not yet implemented (needs /devices/self/rotate-public-id "
                "endpoint)"),
            std::string::npos);
}

// ---- waiting for a request ----

TEST_F(SessionTaskTest, AParkedTaskWakesOnStartCodeSessionAndDrivesItWithTheNextAgent) {
  start();
  auto first = push_agent(5);
  ASSERT_TRUE(wait_line(
      "INFO brimvale_host_service::win::session: session_task: host is anonymous (unprovisioned); parking idle "
      "(holding agent) until a code session is requested"));
  EXPECT_FALSE(first->released());
  EXPECT_EQ(host_status_tx_.borrow(), (HostStatus{5, false, false}));

  start_code_session(desk_request());
  ASSERT_TRUE(eventually([&] { return first->released(); }));
  EXPECT_EQ(relay_.call_count(), 0u);
  push_agent(6);
  ASSERT_TRUE(wait_calls(1));
  const RelayCall call = relay_.calls().at(0);
  EXPECT_EQ(call.agent_session, 6u);
  EXPECT_EQ(call.relay_addr, "relay-a.example:4433");
  EXPECT_EQ(call.password, "desk-pw-1");
  EXPECT_EQ(call.desired_code, "111222333");
  EXPECT_EQ(call.relay_tls_fingerprint, "old-pin");
  EXPECT_NE(lines_with("DIAG driving code-mode session").at(0).find(
                "source=\"brimvale-desk\" rotate_pw_raw=2 rotate_code_raw=2 lock_raw=2"),
            std::string::npos);
  const auto snapshot = read_code_state(*hub_.code_state);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->password, "desk-pw-1");
  EXPECT_EQ(snapshot->status, CodeSessionPhase::Connecting);
}

TEST_F(SessionTaskTest, OnlyABumpAfterTheAttemptBeganWakesTheParkedTask) {
  start();
  // A bump the task has not looked at yet, from before this agent's attempt.
  bump_cancel_epoch(hub_.cancel_epoch);
  auto first = push_agent();
  ASSERT_TRUE(wait_line("parking idle (holding agent)"));
  EXPECT_FALSE(first->released());
  bump_cancel_epoch(hub_.cancel_epoch);
  EXPECT_TRUE(eventually([&] { return first->released(); }));
}

TEST_F(SessionTaskTest, HostStatusHoldsTheLatestValueWithoutAnyReader) {
  // No receiver of host_status exists: the value is stored all the same.
  start();
  push_agent(9);
  ASSERT_TRUE(wait_line("parking idle"));
  EXPECT_EQ(host_status_tx_.receiver_count(), 0u);
  EXPECT_EQ(host_status_tx_.borrow(), (HostStatus{9, false, false}));
  start_code_session(desk_request());
  ASSERT_TRUE(eventually([&] { return host_status_tx_.borrow() == HostStatus{}; }));
}

TEST_F(SessionTaskTest, ABlankPasswordFromTheDeskAppIsReplacedForThatSessionOnly) {
  CodeSessionRequest request = desk_request();
  request.password = " \t ";
  put_request(request);
  relay_.push(RelayOutcome::ends_with(session_code("987654321")));
  start();
  push_agent();
  ASSERT_TRUE(wait_calls(1));
  const std::string used = relay_.calls().at(0).password;
  EXPECT_TRUE(is_generated_password(used)) << used;
  EXPECT_FALSE(std::filesystem::exists(state_file()));  // not stored
  // The re-armed request keeps the password the viewer was given.
  ASSERT_TRUE(wait_line("re-arming code-mode slot"));
  const auto rearmed = slot_content();
  ASSERT_TRUE(rearmed);
  EXPECT_EQ(rearmed->password, used);
}

}  // namespace
}  // namespace brimvale::host_service::win::session::session_task_testing
