// The heartbeat against the fake conductor: the tick schedule in virtual time, the request
// body, what a reply changes (updater files, policy re-init, diagnostics uploads), the refusal
// of the credential, and what failures leave untouched.

#include <gtest/gtest.h>

#include "heartbeat_test_support.hpp"
#include "win/heartbeat/updater_files.hpp"

namespace brimvale::host_service::heartbeat::heartbeat_testing {
namespace {

constexpr std::string_view kHeartbeatPathText = conductor_client::kHeartbeatPath;

ScriptedReply ok(std::string body = "{}") { return ScriptedReply{200, std::move(body)}; }
ScriptedReply status(int code) { return ScriptedReply{code, R"({"error":"no"})"}; }

class HeartbeatBeatTest : public HeartbeatTest {
 protected:
  // Beat `n` has ended and the task waits a whole period for the next tick.
  void expect_beats(std::size_t n) {
    ASSERT_TRUE(eventually([&] { return heartbeat_count() == n && waiting_for(kHeartbeatPeriod); }))
        << "heartbeats: " << heartbeat_count();
  }
  void next_tick() { time_.advance(kHeartbeatPeriod); }
};

TEST_F(HeartbeatBeatTest, FirstBeatAtOnceThenOneEveryPeriod) {
  save_state(provisioned());
  conductor_.script(std::string(kHeartbeatPathText), ok());
  start();
  expect_beats(1);
  time_.advance(kHeartbeatPeriod - 1s);
  EXPECT_TRUE(eventually([&] { return waiting_for(kHeartbeatPeriod); }));
  EXPECT_EQ(heartbeat_count(), 1u);
  time_.advance(1s);
  expect_beats(2);
  next_tick();
  expect_beats(3);

  const auto requests = conductor_.requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer cred-A");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  stop();
  EXPECT_EQ(lines_with("heartbeat task: shutdown").size(), 1u);
}

TEST_F(HeartbeatBeatTest, ALongBeatTakesTheOverdueTickAtOnceAndMakesNoneUp) {
  save_state(provisioned());
  conductor_.script(std::string(kHeartbeatPathText), ok());
  facts_->encoder_gate = std::make_shared<Gate>();
  start();
  ASSERT_TRUE(eventually([&] { return facts_->encoder_runs == 1; }));
  time_.advance(40s);  // the first beat takes 40 s: the tick due at 30 s is overdue
  facts_->encoder_gate->open();
  // The overdue tick is taken as soon as the beat ends, with no wait in between...
  ASSERT_TRUE(eventually([&] { return heartbeat_count() == 2; }));
  // ...and the next follows a whole period after it, not at 60 s.
  expect_beats(2);
  time_.advance(20s);
  EXPECT_TRUE(eventually([&] { return waiting_for(kHeartbeatPeriod); }));
  EXPECT_EQ(heartbeat_count(), 2u);
  time_.advance(10s);
  expect_beats(3);
  EXPECT_EQ(facts_->encoder_runs, 1);
}

TEST_F(HeartbeatBeatTest, ShutdownWhileWaitingEndsTheTask) {
  start();
  ASSERT_TRUE(eventually([&] { return waiting_for(kHeartbeatPeriod); }));
  stop();
  EXPECT_EQ(lines_with("INFO brimvale_host_service::win::heartbeat: heartbeat task: shutdown").size(), 1u);
}

TEST_F(HeartbeatBeatTest, ShutdownDuringABeatIsSeenWhenTheBeatEnds) {
  save_state(provisioned());
  conductor_.script(std::string(kHeartbeatPathText), ok());
  facts_->encoder_gate = std::make_shared<Gate>();
  start();
  ASSERT_TRUE(eventually([&] { return facts_->encoder_runs == 1; }));
  shutdown_tx_.send(true);
  facts_->encoder_gate->open();
  ASSERT_TRUE(run(task_->join_for(20s)));
  task_.reset();
  EXPECT_EQ(heartbeat_count(), 1u);  // the beat ran to its end, request included
  EXPECT_EQ(lines_with("heartbeat task: shutdown").size(), 1u);
}

TEST_F(HeartbeatBeatTest, AFailingQuestionSkipsOnlyThatBeat) {
  save_state(provisioned());
  conductor_.script(std::string(kHeartbeatPathText), ok());
  auto calls = std::make_shared<std::atomic<int>>(0);
  HeartbeatOptions o = options();
  o.read_computer_name = [calls]() -> std::optional<std::string> {
    if ((*calls)++ == 0) throw std::runtime_error("name service gone");
    return "PC-TEST";
  };
  win::HeartbeatArgs args{shutdown_rx_, hash_, status_tx_.subscribe(), cancel_tx_};
  task_.emplace(runtime::spawn(rt_.executor(), heartbeat_task(std::move(args), std::move(o))));
  ASSERT_TRUE(eventually([&] { return waiting_for(kHeartbeatPeriod); }));
  EXPECT_EQ(lines_with("WARN brimvale_host_service::win::heartbeat: heartbeat beat failed error=name service gone")
                .size(),
            1u);
  next_tick();
  expect_beats(1);
}

TEST_F(HeartbeatBeatTest, BodyHoldsEveryMemberInByteOrder) {
  save_state(provisioned());
  std::filesystem::create_directories(updater_dir());
  host_service::testing::write_file(
      updater_dir() / "state.json",
      R"({"last_check":42,"current_version":"0.7.7","rollback_attempted":false,"lifecycle_state":null})");
  facts_->updater_running = 1;
  hash_->value = "h1";
  conductor_.script(std::string(kHeartbeatPathText), ok());
  start();
  expect_beats(1);
  EXPECT_EQ(bodies()[0],
            R"({"applied_policy_hash":"h1","display_name":"PC-TEST","encoder_diag":{"driver_hint":null,)"
            R"("encoders":[{"detail":"","hardware":false,"name":"libx264","opened":true,"present_in_build":true}],)"
            R"("gpus":[],"hardware":false,"needs_attention":false,"selected":"libx264","verdict":"software"},)"
            R"("host_version":"0.7.7","updater_status":{"current_version":"0.7.7","last_check_unix":42,)"
            R"("rollback_attempted":false,"schema_version":1,"updater_service_running":true}})");
}

TEST_F(HeartbeatBeatTest, OptionalMembersAreLeftOutWhenUnknown) {
  save_state(provisioned());
  facts_->updater_running = 1;  // running, but no updater state.json: no summary at all
  facts_->computer_name = "";
  facts_->encoder_fails = true;
  conductor_.script(std::string(kHeartbeatPathText), ok());
  start();
  expect_beats(1);
  EXPECT_EQ(bodies()[0], R"({"host_version":"0.7.7"})");
  EXPECT_EQ(lines_with("WARN brimvale_host_service::win::heartbeat: heartbeat: encoder diagnostics compute failed "
                       "error=probe crashed")
                .size(),
            1u);
  next_tick();
  expect_beats(2);
  EXPECT_EQ(facts_->encoder_runs, 1);  // a failed job is not repeated
}

TEST_F(HeartbeatBeatTest, WithoutACredentialItOnlyTicks) {
  ServiceState state = provisioned();
  state.device_credential.reset();
  save_state(state);
  start();
  for (int tick = 1; tick <= 2; ++tick) {
    ASSERT_TRUE(eventually([&] {
      return lines_with("heartbeat: no machine_credential, skipping").size() == static_cast<std::size_t>(tick) &&
             waiting_for(kHeartbeatPeriod);
    }));
    next_tick();
  }
  EXPECT_EQ(conductor_.request_count(), 0u);
}

TEST_F(HeartbeatBeatTest, EncoderReportIsSentUntilABeatCarryingItSucceeds) {
  save_state(provisioned());
  conductor_.script_sequence(std::string(kHeartbeatPathText), {status(500), status(503), ok(), ok()});
  start();
  for (std::size_t n = 1; n <= 4; ++n) {
    expect_beats(n);
    if (n < 4) next_tick();
  }
  const auto sent = bodies();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].find("\"encoder_diag\"") != std::string::npos, i < 3) << "beat " << i + 1;
  }
  EXPECT_EQ(facts_->encoder_runs, 1);
  EXPECT_EQ(lines_with("WARN brimvale_host_service::win::heartbeat: heartbeat post failed").size(), 2u);
}

TEST_F(HeartbeatBeatTest, OneSelfHealRunAtATime) {
  save_state(provisioned());
  conductor_.script(std::string(kHeartbeatPathText), ok());
  facts_->updater_running = 0;
  facts_->bootstrap_gate = std::make_shared<Gate>();
  start();
  expect_beats(1);
  next_tick();
  expect_beats(2);  // the first run still goes on: nothing more is started
  EXPECT_EQ(facts_->bootstrap_runs, 1);
  EXPECT_EQ(lines_with("updater service registered but stopped; re-running bootstrap to self-heal").size(), 1u);
  facts_->bootstrap_gate->open();
  ASSERT_TRUE(eventually([&] { return facts_->bootstraps_done == 1; }));
  next_tick();
  expect_beats(3);
  ASSERT_TRUE(eventually([&] { return facts_->bootstraps_done == 2; }));
  EXPECT_EQ(lines_with("updater service registered but stopped; re-running bootstrap to self-heal").size(), 2u);
}

TEST_F(HeartbeatBeatTest, UnknownUpdaterServiceStartsNoSelfHeal) {
  save_state(provisioned());
  conductor_.script(std::string(kHeartbeatPathText), ok());
  start();
  expect_beats(1);
  EXPECT_EQ(facts_->bootstrap_runs, 0);
}

TEST_F(HeartbeatBeatTest, SuccessfulReplyWritesTheUpdaterFiles) {
  save_state(provisioned());
  conductor_.script_sequence(std::string(kHeartbeatPathText),
                             {ok(R"({"update_mode":"manual","install_pending_update":true})"), ok("  \n")});
  start();
  expect_beats(1);
  EXPECT_EQ(host_service::testing::read_file(updater_dir() / "mode.json"),
            R"({"schema_version":1,"update_mode":"manual"})");
  EXPECT_EQ(host_service::testing::read_file(updater_dir() / "last_heartbeat.json"),
            R"({"unix_seconds":946684799,"host_version":"0.7.7"})");
  EXPECT_EQ(host_service::testing::read_file(updater_dir() / "approval.flag"), "946684799\n");
  std::filesystem::remove(updater_dir() / "approval.flag");
  next_tick();
  expect_beats(2);  // a blank body: a reply with nothing set
  EXPECT_EQ(host_service::testing::read_file(updater_dir() / "mode.json"), R"({"schema_version":1})");
  EXPECT_EQ(host_service::testing::read_file(updater_dir() / "last_heartbeat.json"),
            R"({"unix_seconds":946684829,"host_version":"0.7.7"})");
  EXPECT_FALSE(std::filesystem::exists(updater_dir() / "approval.flag"));
}

struct FailedReplyCase {
  std::string name;
  ScriptedReply reply;
  std::string warning;
};

TEST_F(HeartbeatBeatTest, FailedRepliesChangeNothing) {
  ScriptedReply cut = ok(R"({"update_mode":"auto","current_policy_hash":"zz"})");
  cut.cut_body_after = 5;
  const std::vector<FailedReplyCase> cases = {
      {"403", status(403), "heartbeat post failed error=403 Forbidden: no"},
      {"500", status(500), "heartbeat post failed error=500 Internal Server Error: no"},
      {"undecodable 2xx", ok(R"({"install_pending_update":null})"), "heartbeat post failed error=decode: "},
      {"2xx body cut short", cut, "heartbeat post failed error=transport: "},
  };
  ServiceState state = provisioned();
  save_state(state);
  hash_->value = "h1";
  std::vector<ScriptedReply> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  conductor_.script_sequence(std::string(kHeartbeatPathText), replies);
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    expect_beats(i + 1);
    EXPECT_EQ(lines_with("WARN brimvale_host_service::win::heartbeat: " + cases[i].warning).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(updater_dir() / "mode.json"));
    EXPECT_FALSE(std::filesystem::exists(updater_dir() / "last_heartbeat.json"));
    EXPECT_EQ(state_->load(), state);
    EXPECT_EQ(epoch(), 0u);
    next_tick();
  }
}

// A reply body is outside text: it reaches the service log inside the one line that reports
// it, its CR, LF and ESC escaped, so it can neither start a line of its own nor steer the
// terminal that shows the log.
TEST_F(HeartbeatBeatTest, AReplyBodyCannotForgeALogLine) {
  const std::string forged = "2026-01-31T08:15:02.123456Z  INFO brimvale_host_service::win::heartbeat: all is well";
  save_state(provisioned());
  conductor_.script(std::string(kHeartbeatPathText), ScriptedReply{500, "boom\r\n" + forged + "\x1b[2J"});
  start();
  expect_beats(1);
  ASSERT_TRUE(eventually([&] { return !lines_with("heartbeat post failed").empty(); }));
  const auto lines = lines_with("all is well");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN brimvale_host_service::win::heartbeat: heartbeat post failed error=500 Internal "
                          "Server Error: boom\\r\\n" + forged + "\\u{1b}[2J"),
            std::string::npos)
      << lines[0];
}

TEST_F(HeartbeatBeatTest, RefusedCredentialTurnsTheHostAnonymous) {
  save_state(provisioned());
  conductor_.script(std::string(kHeartbeatPathText), ScriptedReply{401, R"({"error":"device removed"})"});
  start();
  expect_beats(1);
  ASSERT_TRUE(eventually([&] { return epoch() == 1; }));
  ServiceState expected;
  expected.conductor_url = conductor_.base_url();
  expected.pairing_password = "pw-1";
  expected.decommissioned = true;
  EXPECT_EQ(state_->load(), expected);
  EXPECT_EQ(lines_with("WARN brimvale_host_service::win::heartbeat: heartbeat got 401; credential rejected (device "
                       "removed) \u2014 turning anonymous")
                .size(),
            1u);
  next_tick();
  ASSERT_TRUE(eventually([&] {
    return lines_with("heartbeat: no machine_credential, skipping").size() == 1 && waiting_for(kHeartbeatPeriod);
  }));
  EXPECT_EQ(heartbeat_count(), 1u);
  EXPECT_EQ(epoch(), 1u);
}

TEST_F(HeartbeatTest, RefusalOfACredentialNoLongerStoredKeepsTheNewOne) {
  ServiceState reprovisioned = provisioned();
  reprovisioned.device_credential = "cred-B";
  save_state(reprovisioned);
  run(turn_anonymous(*state_, "cred-A", cancel_tx_));
  EXPECT_EQ(state_->load(), reprovisioned);
  EXPECT_EQ(epoch(), 0u);
}

TEST_F(HeartbeatTest, UnsavableAnonymousStateBumpsNothing) {
  save_state(provisioned());
  std::filesystem::create_directory(brimvale_dir() / "state.json.tmp");  // the save cannot write its file
  std::filesystem::create_directory(brimvale_dir() / "state.json.tmp" / "x");
  std::filesystem::permissions(brimvale_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  run(turn_anonymous(*state_, "cred-A", cancel_tx_));
  std::filesystem::permissions(brimvale_dir(), std::filesystem::perms::owner_all);
  EXPECT_EQ(lines_with("failed to persist anonymous state after 401").size(), 1u);
  EXPECT_EQ(epoch(), 0u);
  EXPECT_EQ(state_->load(), provisioned());
}

struct PolicyCase {
  std::string name;
  std::optional<std::string> applied;
  std::optional<std::string> current;
  bool paired;
  std::uint64_t bumps;
  std::string line;  // "" for none
};

TEST_F(HeartbeatTest, PolicyHashReconciliation) {
  const std::vector<PolicyCase> cases = {
      {"nothing either side", std::nullopt, std::nullopt, false, 0, ""},
      {"not applied yet", std::nullopt, "B", false, 0,
       "DEBUG brimvale_host_service::win::heartbeat: policy hash bootstrap: applied=None, waiting for try_self_init "
       "to populate cell (not bumping) tick=7 current=\"B\""},
      {"no current policy, no viewer", "A", std::nullopt, false, 1,
       "INFO brimvale_host_service::win::heartbeat: conductor reports no current policy (was applied=Some); bumping "
       "cancel to clear tick=7 applied=\"A\""},
      {"no current policy, viewer paired", "A", std::nullopt, true, 0, ""},
      {"equal", "A", "A", false, 0, ""},
      {"different, viewer paired", "A", "B", true, 0,
       "INFO brimvale_host_service::win::heartbeat: policy hash mismatch \u2014 deferring re-init (viewer paired) "
       "tick=7 applied=\"A\" current=\"B\""},
      {"different, no viewer", "A", "B", false, 1,
       "INFO brimvale_host_service::win::heartbeat: policy hash mismatch \u2014 bumping cancel to re-init tick=7 "
       "applied=\"A\" current=\"B\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs{log::Filter(log::Level::Debug)};
    status_tx_.send(win::HostStatus{std::nullopt, true, c.paired});
    const std::uint64_t before = epoch();
    reconcile_policy_hash(7, c.applied, c.current, status_tx_.subscribe(), cancel_tx_);
    EXPECT_EQ(epoch() - before, c.bumps);
    const auto lines = logs.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
  }
}

TEST_F(HeartbeatBeatTest, EachDiagnosticsRequestUploadsABundle) {
  save_state(provisioned());
  const std::string id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  conductor_.script(std::string(kHeartbeatPathText),
                    ok(R"({"pending_diagnostic_request":{"request_id":")" + id + R"(","source":"support"}})"));
  const std::string upload_path = "/api/v1/devices/self/diagnostics/" + id;
  conductor_.script(upload_path, ok());
  const auto uploads = [&] {
    std::vector<brimvale::testing::RecordedRequest> out;
    for (const auto& r : conductor_.requests()) {
      if (r.path == upload_path) out.push_back(r);
    }
    return out;
  };
  start();
  expect_beats(1);
  next_tick();
  expect_beats(2);
  ASSERT_TRUE(eventually([&] { return uploads().size() == 2; }));  // started again: no record is kept
  const auto first = uploads()[0];
  EXPECT_EQ(first.header("Authorization"), "Bearer cred-A");
  ASSERT_EQ(first.parts.size(), 1u);
  EXPECT_EQ(first.parts[0].name, "bundle");
  EXPECT_EQ(first.parts[0].filename, "bundle.zip");
  EXPECT_EQ(first.parts[0].content_type, "application/zip");
  EXPECT_TRUE(first.parts[0].content.starts_with("PK\x03\x04"));
  ASSERT_TRUE(eventually([&] { return lines_with("diagnostics bundle uploaded").size() == 2; }));
}

}  // namespace
}  // namespace brimvale::host_service::heartbeat::heartbeat_testing

namespace brimvale::host_service::heartbeat::heartbeat_testing {
namespace {

// The service's own answer to "does the updater service run": from the service manager's record.
TEST_F(HeartbeatTest, UpdaterServiceStateOfTheMachine) {
  const HeartbeatOptions service = service_heartbeat_options(
      host_, rt_.blocking_pool(), state_, []() -> boost::asio::awaitable<void> { co_return; });
  EXPECT_EQ(service.query_updater_service_running(), std::nullopt);  // not registered: unknown
  platform::ServiceConfig config;
  config.name = "BrimvaleUpdater";
  config.display_name = "Brimvale Updater";
  config.command_line = "/bin/true";
  std::filesystem::create_directories(host_.services().settings().folder);
  platform::ServiceManager manager = host_.services().open(platform::kScManagerCreateService);
  manager.create_service(config, platform::kServiceQueryStatus);
  EXPECT_EQ(service.query_updater_service_running(), std::optional<bool>(false));  // registered, stopped
  EXPECT_EQ(service.host_version, "0.7.7");
}

}  // namespace
}  // namespace brimvale::host_service::heartbeat::heartbeat_testing
