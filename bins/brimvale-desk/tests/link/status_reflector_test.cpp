#include "link_test_support.hpp"
#include "service_code/status_reflector.hpp"

namespace brimvale::desk::testing {
namespace {

using proto::CodeSessionPhase;

class StatusReflectorTest : public LinkTest {
 protected:
  std::string code_line(std::string_view level, std::string_view text) const {
    return fmt::format("{:>5} brimvale_desk_lib::service_code: {}", level, text);
  }
};

SessionSnapshot snapshot(CodeSessionPhase status, std::optional<std::string> code = std::nullopt) {
  SessionSnapshot s;
  s.status = status;
  s.code = std::move(code);
  return s;
}

TEST_F(StatusReflectorTest, EachPushBecomesOneSnapshotInOrder) {
  ScriptedService service(pipes);
  std::thread server([&] {
    PipePeer peer = service.accept_hello();
    peer.send_raw(frame(R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":true})") +
                  frame(R"({"kind":"pong"})") +
                  frame(R"({"kind":"code_session_status","status":"paired","viewer_name":"Ann","viewer_phone":"+1 555"})") +
                  frame(R"({"kind":"code_session_status","status":"waiting","code":"222","rejected_code":"111","password":"pw-secret"})") +
                  frame(R"({"kind":"code_session_status","status":"reconnecting","rejected_code":"333"})") +
                  frame(R"({"kind":"code_session_status","status":"Error"})"));
    EXPECT_TRUE(peer.ends_without_data());
  });
  auto sleep = std::make_shared<RecordingSleep>(1);
  run_until_stopped(status_reflector(app(sleep)));
  server.join();

  SessionSnapshot paired = snapshot(CodeSessionPhase::Paired);
  paired.viewer_name = "Ann";
  paired.viewer_phone = "+1 555";
  SessionSnapshot reassigned = snapshot(CodeSessionPhase::Waiting, "222");
  reassigned.password = "pw-secret";
  reassigned.rejected_code = "111";
  SessionSnapshot reconnecting = snapshot(CodeSessionPhase::Reconnecting);
  reconnecting.rejected_code = "333";
  EXPECT_EQ(shell->snapshots(), (std::vector<SessionSnapshot>{paired, reassigned, reconnecting}));
  EXPECT_TRUE(logged(code_line("INFO", "status reflector connected to brimvale-host-service")));
  EXPECT_TRUE(logged(code_line("WARN", R"(reflector: relay reassigned desired_code rejected="111" assigned="222")")));
  EXPECT_TRUE(logged(code_line("WARN", R"(reflector: relay reassigned desired_code rejected="333" assigned="?")")));
  EXPECT_TRUE(logged(code_line(
      "DEBUG",
      "status reflector cycle ended; will retry error=reflector pipe read: json decode: unknown variant `Error`, "
      "expected one of `connecting`, `waiting`, `paired`, `reconnecting`, `idle`, `error`")))
      << ::testing::PrintToString(log_lines());
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("pw-secret"), std::string::npos) << line;
  EXPECT_EQ(sleep->waits(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000)});
}

// A lost connection changes nothing the user sees; the reconnection brings the cached status.
TEST_F(StatusReflectorTest, ADisconnectSendsNoSnapshotAndTheReconnectBringsTheCachedStatus) {
  ScriptedService service(pipes);
  std::size_t snapshots_during_first_wait = 0;
  auto sleep = std::make_shared<RecordingSleep>(2, [&](std::size_t index, auto) {
    if (index == 0) snapshots_during_first_wait = shell->snapshots().size();
  });
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      PipePeer peer = service.accept_hello();
      peer.send_frame(R"({"kind":"code_session_status","status":"paired","code":"123"})");
      peer.close();
    }
  });
  run_until_stopped(status_reflector(app(sleep)));
  server.join();
  EXPECT_EQ(snapshots_during_first_wait, 1u);
  EXPECT_EQ(shell->snapshots(), std::vector<SessionSnapshot>(2, snapshot(CodeSessionPhase::Paired, "123")));
  EXPECT_TRUE(logged(code_line("DEBUG", "status reflector cycle ended; will retry error=reflector pipe read: early eof")));
  EXPECT_EQ(sleep->waits(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000),
                                                                     std::chrono::milliseconds(2000)}));
}

TEST_F(StatusReflectorTest, NoServiceRetriesQuietlyWithItsOwnBackOff) {
  auto sleep = std::make_shared<RecordingSleep>(6);
  run_until_stopped(status_reflector(app(sleep)));
  std::vector<std::chrono::milliseconds> expected;
  for (int s : {1, 2, 4, 8, 15, 15}) expected.emplace_back(s * 1000);
  EXPECT_EQ(sleep->waits(), expected);
  EXPECT_TRUE(shell->snapshots().empty());
  const std::string retry = code_line(
      "DEBUG", "status reflector cycle ended; will retry error=open ui pipe (reflector): No such file or directory (os error 2)");
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), retry), 6);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("DEBUG", 0), 0u) << line;
}

TEST_F(StatusReflectorTest, ReflectsTheRealServicesCachedStatus) {
  RealService service(rt, dir.path(), pipes);
  {
    auto cell = service.hub.code_state->lock();
    cell->status = CodeSessionPhase::Waiting;
    cell->code = "123456789";
    cell->viewer_name = "Ann";
  }
  ASSERT_TRUE(service.wait_ready());
  auto sleep = std::make_shared<RecordingSleep>(1);
  auto reflector = runtime::spawn(rt.executor(), status_reflector(app(sleep)));
  const auto deadline = std::chrono::steady_clock::now() + kLinkWaitLimit;
  while (shell->snapshots().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sleep->waits().empty()) << "the first cycle still runs";
  reflector.abort();
  try {
    rt.block_on(reflector.join());
  } catch (...) {
  }
  SessionSnapshot expected = snapshot(CodeSessionPhase::Waiting, "123456789");
  expected.viewer_name = "Ann";
  EXPECT_EQ(shell->snapshots(), std::vector<SessionSnapshot>{expected});
}

}  // namespace
}  // namespace brimvale::desk::testing
