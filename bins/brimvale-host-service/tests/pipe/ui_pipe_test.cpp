// The desk app's pipe over its real socket: handshake table, snapshot push, adopt-existing
// and replace rules, stop, the event merge, lag and closing of the event stream, framing of
// requests that arrive in pieces, and peers the service does not serve.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/platform/sessions.hpp"
#include "ui_pipe_support.hpp"
#include "win/session/code_session_hub.hpp"

namespace brimvale::host_service::win::pipe {
namespace {

using namespace testing;
using ipc::kUiPipeName;
using proto::CodeSessionPhase;
using session::CodeSessionSnapshot;
namespace code_event = session::code_event;

constexpr std::string_view kPing = R"({"kind":"ping"})";
using testing::kPong;

std::string ended(std::string_view error) {
  return pipe_line("DEBUG", fmt::format("ui connection handler ended error={}", error));
}

class UiPipe : public UiPipeTest {
 protected:
  void SetUp() override { start_server(); }
};

TEST_F(UiPipe, HandshakeDecidesWhatFollows) {
  struct Case {
    std::string sent;
    std::optional<std::string> reply;
    bool continues;
    std::optional<std::string> logged_error;
  };
  const Case cases[] = {
      {frame(R"({"kind":"ui","protocol_version":5})"), R"({"kind":"ok"})", true, std::nullopt},
      {frame(R"({"kind":"ui","protocol_version":4})"), R"({"kind":"version_mismatch","service_version":5})", false,
       std::nullopt},
      {frame(R"({"kind":"ui","protocol_version":6})"), R"({"kind":"version_mismatch","service_version":5})", false,
       std::nullopt},
      {frame(R"({"kind":"agent","protocol_version":5,"session_id":1})"),
       R"({"kind":"rejected","reason":"ui pipe accepts Hello::Ui only"})", false, std::nullopt},
      {frame(R"({"kind":"ui"})"), std::nullopt, false, "json decode: missing field `protocol_version`"},
      {length_word(0x0100'0001), std::nullopt, false,
       R"(frame too large: 16777217 (raw len_buf=[01, 00, 00, 01] ascii="...."))"},
      {"\0\0", std::nullopt, false, "early eof"},
  };
  for (const auto& c : cases) {
    const auto lines_before = log_lines(logs).size();
    PipeClient client = connect(kUiPipeName);
    client.send_raw(c.sent);
    if (c.sent.size() < 4) client.close();
    if (c.reply) {
      EXPECT_EQ(client.expect_frame(), *c.reply);
    }
    if (c.continues) {
      EXPECT_EQ(ask(client, kPing), kPong);
      EXPECT_TRUE(wait_for_line(logs, pipe_line("DEBUG", "ui client connected")));
      client.close();
      EXPECT_TRUE(wait_for_line(logs, pipe_line("DEBUG", "ui read ended error=early eof")));
      continue;
    }
    if (c.sent.size() >= 4) {
      EXPECT_TRUE(client.ends_without_data()) << c.sent;
    }
    if (c.logged_error) {
      EXPECT_TRUE(wait_for_line(logs, ended(*c.logged_error))) << *c.logged_error;
    } else {
      // A refused Hello is answered and closed without any log line of the connection.
      std::this_thread::sleep_for(20ms);
      const auto lines = log_lines(logs);
      EXPECT_EQ(lines.size(), lines_before) << lines.back();
    }
  }
}

TEST_F(UiPipe, AnEventPublishedDuringTheHandshakeIsDelivered) {
  PipeClient client = connect(kUiPipeName);
  ASSERT_TRUE(eventually([&] { return hub.code_events.receiver_count() == 1; }));  // accepted and subscribed
  session::publish_code_state(hub.code_events, *hub.code_state, code_event::Waiting{"123456789", std::nullopt});
  client.send_ui_hello();
  EXPECT_EQ(client.expect_frame(), R"({"kind":"ok"})");
  // The snapshot push first, then the event itself.
  EXPECT_EQ(client.expect_frame(), R"({"kind":"code_session_status","status":"waiting","code":"123456789"})");
  EXPECT_EQ(client.expect_frame(), R"({"kind":"code_session_status","status":"waiting","code":"123456789"})");
}

TEST_F(UiPipe, ASilentClientBlocksNobody) {
  PipeClient silent = connect(kUiPipeName);
  PipeClient half = connect(kUiPipeName);
  half.send_raw(length_word(40));  // a Hello that never completes
  for (int i = 0; i < 5; ++i) {
    PipeClient client = desk_app();
    EXPECT_EQ(ask(client, kPing), kPong);
  }
  EXPECT_TRUE(silent.stays_quiet(10ms));
  EXPECT_TRUE(half.stays_quiet(10ms));
}

TEST_F(UiPipe, AFreshClientIsPushedTheSnapshotOnlyWhenThereIsSomethingToTell) {
  struct Case {
    CodeSessionSnapshot snapshot;
    std::optional<std::string> push;
  };
  const Case cases[] = {
      {CodeSessionSnapshot{}, std::nullopt},
      {CodeSessionSnapshot{CodeSessionPhase::Idle, std::nullopt, "pw"}, std::nullopt},  // a password alone
      {CodeSessionSnapshot{CodeSessionPhase::Idle, std::nullopt, std::nullopt, "relay down"},
       R"({"kind":"code_session_status","status":"idle","message":"relay down"})"},
      {CodeSessionSnapshot{CodeSessionPhase::Idle, "123456789"},
       R"({"kind":"code_session_status","status":"idle","code":"123456789"})"},
      {CodeSessionSnapshot{CodeSessionPhase::Paired, "123456789", "pw", std::nullopt, "Ann", "555", "a.png"},
       R"({"kind":"code_session_status","status":"paired","code":"123456789","password":"pw","viewer_name":"Ann","viewer_phone":"555","viewer_avatar":"a.png"})"},
      {CodeSessionSnapshot{CodeSessionPhase::Connecting}, R"({"kind":"code_session_status","status":"connecting"})"},
  };
  for (const auto& c : cases) {
    *hub.code_state->lock() = c.snapshot;
    PipeClient client = desk_app();
    if (c.push) {
      EXPECT_EQ(client.expect_frame(), *c.push);
    }
    EXPECT_EQ(ask(client, kPing), kPong);
  }
  EXPECT_TRUE(has_line(logs, pipe_line("DEBUG", R"(pushing cached code-session snapshot to fresh ui client phase=Paired code=Some("123456789") has_password=true)")));
}

TEST_F(UiPipe, APoisonedSnapshotIsNotPushedAndCountsAsIdle) {
  *hub.code_state->lock() = CodeSessionSnapshot{CodeSessionPhase::Waiting, "123456789", "pw"};
  try {
    auto guard = hub.code_state->lock();
    throw std::runtime_error("publisher failed");
  } catch (const std::runtime_error&) {
  }
  PipeClient client = desk_app();
  EXPECT_EQ(ask(client, kPing), kPong);
  EXPECT_TRUE(wait_for_line(logs, pipe_line("WARN", "code_state mutex poisoned; skipping snapshot push")));
  // Not active for start_code_session; events go out with neither code nor password.
  EXPECT_EQ(ask(client, R"({"kind":"start_code_session","relay_addr":"r:1","password":"pw"})"), kPong);
  EXPECT_TRUE(pending().has_value());
  hub.code_events.send(code_event::Reconnecting{});
  EXPECT_EQ(client.expect_frame(), R"({"kind":"code_session_status","status":"reconnecting"})");
}

TEST_F(UiPipe, APoisonedRequestSlotRefusesStartsButNotStops) {
  *hub.code_request->lock() = session::CodeSessionRequest{"old:1", "pw"};
  try {
    auto guard = hub.code_request->lock();
    throw std::runtime_error("session task failed");
  } catch (const std::runtime_error&) {
  }
  PipeClient client = desk_app();
  EXPECT_EQ(ask(client, R"({"kind":"start_code_session","relay_addr":"r:1","password":"p"})"),
            R"({"kind":"code_session_status","status":"error","message":"code_request mutex poisoned"})");
  EXPECT_EQ(epoch(), 0u);
  // stop_session leaves the poisoned slot as it is and does the rest.
  *hub.code_state->lock() = CodeSessionSnapshot{CodeSessionPhase::Error, "1", "pw", "m"};
  EXPECT_EQ(ask(client, R"({"kind":"stop_session"})"), R"({"kind":"pong"})");
  EXPECT_EQ(epoch(), 1u);
  EXPECT_EQ(pending()->relay_addr, "old:1");
  EXPECT_EQ(*hub.code_state->lock(), CodeSessionSnapshot{});
}

TEST_F(UiPipe, StartCodeSessionAdoptsARunningSessionAndOtherwiseStoresAndBumps) {
  constexpr std::string_view kStart = R"({"kind":"start_code_session","relay_addr":"relay:443","password":"secret-pw"})";
  const CodeSessionSnapshot active[] = {
      {CodeSessionPhase::Connecting}, {CodeSessionPhase::Waiting, "1"},      {CodeSessionPhase::Paired},
      {CodeSessionPhase::Reconnecting}, {CodeSessionPhase::Error, std::nullopt, std::nullopt, "m"},
      {CodeSessionPhase::Idle, "123456789"},
  };
  for (const auto& snapshot : active) {
    *hub.code_state->lock() = snapshot;
    PipeClient client = desk_app();
    (void)client.read_frame();  // the snapshot push
    EXPECT_EQ(ask(client, kStart), kPong);
    EXPECT_FALSE(pending().has_value());
    EXPECT_EQ(epoch(), 0u);
  }
  EXPECT_TRUE(has_line(logs, pipe_line("INFO", "active code-mode session present; ignoring StartCodeSession "
                                               "(adopt-existing). brimvale-desk will adopt code+password from the "
                                               "snapshot push that fired on this connection.")));

  *hub.code_state->lock() = CodeSessionSnapshot{};
  PipeClient client = desk_app();
  EXPECT_EQ(ask(client, kStart), kPong);
  EXPECT_EQ(epoch(), 1u);
  ASSERT_TRUE(pending().has_value());
  EXPECT_EQ(pending()->relay_addr, "relay:443");
  EXPECT_EQ(pending()->password, "secret-pw");
  EXPECT_FALSE(has_line(logs, pipe_line("INFO", "replacing existing pending code request")));

  // A second request before the session task takes the first replaces it: two bumps in all.
  EXPECT_EQ(ask(client, R"({"kind":"start_code_session","relay_addr":"relay:2","password":"pw2","desired_code":"123456789","multi_viewer":true,"allow_audio":false,"blackout_window_classes":"A\nB"})"),
            kPong);
  EXPECT_EQ(epoch(), 2u);
  EXPECT_TRUE(has_line(logs, pipe_line("INFO", "replacing existing pending code request")));
  session::CodeSessionRequest expected{"relay:2", "pw2", "123456789"};
  expected.blackout_window_classes = "A\nB";
  expected.allow_audio = false;
  expected.multi_viewer = true;
  EXPECT_EQ(pending(), expected);
  // The password is never logged, only its length.
  EXPECT_TRUE(has_line(logs, pipe_line("INFO", R"(DIAG received StartCodeSession desired_code=Some("123456789") pw_len=3 relay_addr="relay:2" owner_device_id=None has_tls_fp=false rotate_password_on_disconnect=None rotate_code_on_disconnect=None remove_remote_wallpaper=None show_remote_cursor=None)")));
  for (const auto& line : log_lines(logs)) EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
}

TEST_F(UiPipe, AnOwnerThatIsNoGuidIsDroppedWithAWarning) {
  struct Case {
    std::string owner;
    std::optional<Uuid> parsed;
    std::optional<std::string> warning;
  };
  const Uuid id = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  const Case cases[] = {
      {"{00112233-4455-6677-8899-AABBCCDDEEFF}", id, std::nullopt},
      {"urn:uuid:00112233-4455-6677-8899-aabbccddeeff", id, std::nullopt},
      {"00112233445566778899aabbccddeeff", id, std::nullopt},
      {"not-a-guid", std::nullopt,
       R"(StartCodeSession.owner_device_id parse failed; ignoring raw="not-a-guid" error=invalid character: expected [0-9a-fA-F-], found `n` at offset 0)"},
      {"", std::nullopt,
       R"(StartCodeSession.owner_device_id parse failed; ignoring raw="" error=invalid length: expected length 32 for simple format, found 0)"},
  };
  PipeClient client = desk_app();
  for (const auto& c : cases) {
    ASSERT_EQ(ask(client, R"({"kind":"stop_session"})"), kPong);
    EXPECT_EQ(ask(client, fmt::format(R"({{"kind":"start_code_session","relay_addr":"r:1","password":"p","owner_device_id":"{}"}})", c.owner)),
              kPong);
    ASSERT_TRUE(pending().has_value());
    EXPECT_EQ(pending()->owner_device_id, c.parsed) << c.owner;
    if (c.warning) {
      EXPECT_TRUE(has_line(logs, pipe_line("WARN", *c.warning))) << *c.warning;
    }
  }
}

TEST_F(UiPipe, StopSessionDrainsBumpsAndClearsAllButTheViewer) {
  *hub.code_state->lock() = CodeSessionSnapshot{CodeSessionPhase::Paired, "123456789", "pw", "m", "Ann", "555", "a"};
  *hub.code_request->lock() = session::CodeSessionRequest{"r:1", "pw"};
  PipeClient client = desk_app();
  (void)client.read_frame();
  EXPECT_EQ(ask(client, R"({"kind":"stop_session"})"), kPong);
  EXPECT_FALSE(pending().has_value());
  EXPECT_EQ(epoch(), 1u);
  EXPECT_EQ(*hub.code_state->lock(),
            (CodeSessionSnapshot{CodeSessionPhase::Idle, std::nullopt, std::nullopt, std::nullopt, "Ann", "555", "a"}));
  EXPECT_TRUE(has_line(logs, pipe_line("INFO", "StopSession: drained slot + bumped cancel epoch + cleared snapshot")));
  // With nothing pending it still bumps; and a start after it is stored.
  EXPECT_EQ(ask(client, R"({"kind":"stop_session"})"), kPong);
  EXPECT_EQ(epoch(), 2u);
  EXPECT_EQ(ask(client, R"({"kind":"start_code_session","relay_addr":"r:1","password":"p"})"), kPong);
  EXPECT_EQ(epoch(), 3u);
  EXPECT_TRUE(pending().has_value());
  // Nothing was published: connected desk apps learn of the reset later.
  EXPECT_TRUE(client.stays_quiet(10ms));
}

TEST_F(UiPipe, EventsAreMergedWithTheCodeAndPasswordTheSnapshotHoldsWhenForwarded) {
  *hub.code_state->lock() = CodeSessionSnapshot{CodeSessionPhase::Paired, "C1", "P1", "old", "Old", "1", "o"};
  PipeClient client = desk_app();
  (void)client.read_frame();  // the snapshot push
  const std::pair<session::CodeSessionEvent, std::string> cases[] = {
      {code_event::Connecting{}, R"({"kind":"code_session_status","status":"connecting","code":"C1","password":"P1"})"},
      {code_event::Waiting{"C2", "C0"},
       R"({"kind":"code_session_status","status":"waiting","code":"C2","password":"P1","rejected_code":"C0"})"},
      {code_event::Waiting{"C2", std::nullopt}, R"({"kind":"code_session_status","status":"waiting","code":"C2","password":"P1"})"},
      {code_event::Paired{"Ann", std::nullopt, "a.png"},
       R"({"kind":"code_session_status","status":"paired","code":"C1","password":"P1","viewer_name":"Ann","viewer_avatar":"a.png"})"},
      {code_event::Reconnecting{}, R"({"kind":"code_session_status","status":"reconnecting","code":"C1","password":"P1"})"},
      {code_event::Idle{}, R"({"kind":"code_session_status","status":"idle"})"},
      {code_event::Error{"relay down"},
       R"({"kind":"code_session_status","status":"error","code":"C1","password":"P1","message":"relay down"})"},
  };
  for (const auto& [event, expected] : cases) {
    hub.code_events.send(event);  // sent as is: the snapshot keeps C1/P1
    EXPECT_EQ(client.expect_frame(), expected);
  }
}

TEST_F(UiPipe, QueryStatusReportsTheHostStatus) {
  PipeClient client = desk_app();
  EXPECT_EQ(ask(client, R"({"kind":"query_status"})"),
            R"({"kind":"status","connected_to_relay":false,"paired_with_viewer":false,"active_user_session":null,"active_mode":null})");
  status.first.send(session::HostStatus{7, true, false});
  EXPECT_EQ(ask(client, R"({"kind":"query_status"})"),
            R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":false,"active_user_session":7,"active_mode":null})");
}

TEST_F(UiPipe, ARequestArrivingInPiecesIsReadWholeWhileEventsAreForwarded) {
  PipeClient client = desk_app();
  const std::string request(R"({"kind":"ping"})");
  client.send_raw(length_word(static_cast<std::uint32_t>(request.size())) + request.substr(0, 5));
  client.wait_drained();  // the server is inside the request when the event comes
  hub.code_events.send(code_event::Idle{});
  EXPECT_EQ(client.expect_frame(), R"({"kind":"code_session_status","status":"idle"})");
  client.send_raw(request.substr(5));
  EXPECT_EQ(client.expect_frame(), kPong);
}

TEST_F(UiPipe, AnUnreadableRequestEndsTheConnection) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"ping"} x)", "json decode: trailing characters at line 1 column 17"},
      {R"({"kind":"Ping"})", "json decode: unknown variant `Ping`, expected one of `ping`, `query_status`, "
                             "`start_code_session`, `stop_session`, `set_machine_config`, `query_config`, "
                             "`rotate_password`, `provision_with_token`, `clear_provisioning` at line 1 column 14"},
      {R"({"kind":"start_code_session","relay_addr":"r"})", "json decode: missing field `password`"},
  };
  for (const auto& [body, error] : cases) {
    PipeClient client = desk_app();
    client.send_frame(body);
    EXPECT_TRUE(client.ends_without_data());
    EXPECT_TRUE(wait_for_line(logs, pipe_line("DEBUG", "ui read ended error=" + error))) << error;
  }
  PipeClient client = desk_app();
  client.close();
  EXPECT_TRUE(wait_for_line(logs, pipe_line("DEBUG", "ui read ended error=early eof")));
}

TEST_F(UiPipe, AClientThatFallsBehindIsToldHowManyEventsItMissed) {
  PipeClient client = desk_app();
  // The connection is busy with a provisioning request that waits for the conductor...
  exchange->hold = true;
  client.send_frame(R"({"kind":"provision_with_token","install_token":"tok"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(exchange->mutex);
    return exchange->calls.size() == 1;
  }));
  // ...while 70 events are published.
  for (int i = 0; i < 70; ++i) hub.code_events.send(code_event::Error{std::to_string(i)});
  exchange->released.notify_one();
  EXPECT_EQ(client.expect_frame(),
            R"({"kind":"provision_result","ok":true,"device_public_id_raw":"123456789","organization_name":"Acme"})");

  // The events that were not lost arrive in order and end with the last one.
  std::vector<int> received;
  while (received.empty() || received.back() != 69) {
    const auto f = client.expect_frame();
    const auto at = f.find("\"message\":\"");
    ASSERT_NE(at, std::string::npos) << f;
    received.push_back(std::stoi(f.substr(at + 11)));
  }
  ASSERT_TRUE(wait_for_line(logs, pipe_line("WARN", fmt::format("ui handler lagged on code_events; some events dropped missed={}",
                                                                70 - received.size()))));
  EXPECT_GE(received.size(), session::kCodeEventsCapacity);
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
}

TEST_F(UiPipe, APeerThePolicyDoesNotServeIsClosedUnanswered) {
  policy->ui_allowed = false;
  PipeClient client = connect(kUiPipeName);
  // The server may refuse before the Hello arrives.
  (void)client.try_send_frame(R"({"kind":"ui","protocol_version":5})");
  EXPECT_TRUE(client.ends_without_data());
  EXPECT_TRUE(wait_for_line(logs, pipe_line("WARN", fmt::format(R"(pipe peer refused pipe="\\\\.\\pipe\\brimvale-host-ui" uid={} pid={})",
                                                                ::geteuid(), ::getpid()))));
}

TEST_F(UiPipe, ProvisioningRequestsAreRefusedToUnprivilegedPeers) {
  policy->privileged = false;
  PipeClient client = desk_app();
  const std::string refused =
      "refused: only an administrator or the desk app started by the service may change the machine's provisioning";
  EXPECT_EQ(ask(client, R"({"kind":"set_machine_config","device_credential":"stolen"})"),
            R"({"kind":"code_session_status","status":"error","message":")" + refused + R"("})");
  EXPECT_EQ(ask(client, R"({"kind":"clear_provisioning"})"),
            R"({"kind":"code_session_status","status":"error","message":")" + refused + R"("})");
  EXPECT_EQ(ask(client, R"({"kind":"provision_with_token","install_token":"t","conductor_url":"https://evil.example"})"),
            R"({"kind":"provision_result","ok":false,"error":")" + refused + R"("})");
  EXPECT_TRUE(exchange->calls.empty());
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  EXPECT_EQ(epoch(), 0u);
  EXPECT_TRUE(has_line(logs, pipe_line("WARN", fmt::format("ui request refused for this peer request=set_machine_config uid={} pid={}",
                                                           ::geteuid(), ::getpid()))));
  // The other requests stay open to the console user.
  EXPECT_EQ(ask(client, R"({"kind":"query_config"})"), R"({"kind":"config","conductor_url":"https://conductor.brimvale.com","has_credential":false})");
  EXPECT_EQ(ask(client, R"({"kind":"rotate_password","password":"new-pw"})"), kPong);
}

class UiPipeAccounts : public UiPipeTest {
 protected:
  static constexpr uid_t kConsoleUser = 65534;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
    started = std::make_shared<StartedProcesses>();
    real_policy = std::make_shared<HostPeerPolicy>(
        started, [] { return std::optional<std::uint32_t>(kConsoleUser); },
        [](const PeerCredentials&) { return std::optional<std::uint32_t>(1); },
        [](std::uint32_t) { return std::optional<std::uint32_t>(kConsoleUser); });
    loop.emplace(runtime::spawn(executor(), ui_accept_loop(UiPipeInputs{
                                                host.pipes(),
                                                UiPipeHandles{state, status.second, hub.code_request, hub.code_state,
                                                              hub.cancel_epoch, real_policy, exchange->function()},
                                                hub.code_events})));
  }
  std::shared_ptr<StartedProcesses> started;
  std::shared_ptr<HostPeerPolicy> real_policy;
};

// Exit codes of the child: 0 as expected, else the step that went wrong.
int desk_app_child(const platform::NamedPipes& pipes, std::string_view request, std::string_view expected_reply) {
  try {
    PipeClient client = PipeClient::connect(pipes, kUiPipeName);
    // A refused peer may find the pipe closed before its Hello is even written.
    if (!child_send(client, frame(R"({"kind":"ui","protocol_version":5})"))) return 10;
    auto ack = client.read_frame();
    if (!ack) return 10;  // refused unanswered
    if (*ack != R"({"kind":"ok"})") return 11;
    if (!child_send(client, frame(request))) return 14;
    auto reply = client.read_frame();
    return reply && *reply == expected_reply ? 0 : 12;
  } catch (...) {
    return 13;
  }
}

TEST_F(UiPipeAccounts, OnlyTheConsoleUserAndRootAreServed) {
  // An account that is neither root nor the console user is closed unanswered.
  const auto [refused, refused_pid] = run_as(65533, [&] { return desk_app_child(host.pipes(), kPing, kPong); });
  EXPECT_EQ(refused, 10);
  EXPECT_TRUE(wait_for_line(logs, pipe_line("WARN", fmt::format(R"(pipe peer refused pipe="\\\\.\\pipe\\brimvale-host-ui" uid=65533 pid={})",
                                                                refused_pid))));
  // The console user is served, but may not change the provisioning.
  EXPECT_EQ(run_as(kConsoleUser, [&] { return desk_app_child(host.pipes(), kPing, kPong); }).first, 0);
  EXPECT_EQ(run_as(kConsoleUser,
                   [&] {
                     return desk_app_child(
                         host.pipes(), R"({"kind":"clear_provisioning"})",
                         R"({"kind":"code_session_status","status":"error","message":"refused: only an administrator or the desk app started by the service may change the machine's provisioning"})");
                   })
                .first,
            0);
  EXPECT_EQ(epoch(), 0u);
  // Root may.
  PipeClient root = desk_app();
  EXPECT_EQ(ask(root, R"({"kind":"clear_provisioning"})"), kPong);
  EXPECT_EQ(epoch(), 1u);
}

// The console passes from one account to another while the first account's desk app is still
// connected: the session table says who is at the console, the real policy reads it.
class UiPipeConsoleSwitch : public UiPipeTest {
 protected:
  static constexpr uid_t kFirstUser = 65534;
  static constexpr uid_t kNextUser = 65533;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
    for (const auto& [id, uid] : {std::pair<platform::SessionId, uid_t>{1, kFirstUser}, {2, kNextUser}}) {
      platform::SessionInfo info{.id = id, .active = true};
      info.user = platform::SessionUser{.name = "user" + std::to_string(uid), .uid = uid, .gid = uid};
      sessions->put(info);
    }
    sessions->set_console(1);
    auto real_policy = std::make_shared<HostPeerPolicy>(
        std::make_shared<StartedProcesses>(),
        [table = sessions]() -> std::optional<std::uint32_t> {
          const auto console = table->find(table->active_console_session());
          if (!console || !console->user) return std::nullopt;
          return console->user->uid;
        },
        [](const PeerCredentials&) { return std::optional<std::uint32_t>(1); },
        [](std::uint32_t) { return std::optional<std::uint32_t>(kFirstUser); });
    UiPipeHandles served = handles();
    served.peer_policy = real_policy;
    loop.emplace(runtime::spawn(executor(), ui_accept_loop(UiPipeInputs{host.pipes(), served, hub.code_events})));
  }
  // A desk app of `uid` past its handshake, and the pid the service sees.
  std::pair<PipeClient, pid_t> desk_app_of(uid_t uid) {
    auto opened = connect_as(uid, host.pipes(), kUiPipeName);
    if (!opened) throw std::runtime_error("the other account could not connect");
    opened->first.send_ui_hello();
    EXPECT_EQ(opened->first.expect_frame(), R"({"kind":"ok"})");
    return std::move(*opened);
  }
  std::string refused(uid_t uid, pid_t pid) {
    return pipe_line("WARN", fmt::format(R"(pipe peer refused pipe="\\\\.\\pipe\\brimvale-host-ui" uid={} pid={})", uid, pid));
  }
  std::shared_ptr<platform::InMemorySessionTable> sessions = std::make_shared<platform::InMemorySessionTable>();
};

TEST_F(UiPipeConsoleSwitch, TheAccountThatLeftTheConsoleNeitherHearsNorStartsTheNextUsersSession) {
  auto [listening, listening_pid] = desk_app_of(kFirstUser);
  auto [asking, asking_pid] = desk_app_of(kFirstUser);
  EXPECT_EQ(ask(listening, kPing), kPong);
  PipeClient root = desk_app();

  sessions->set_console(2);
  // A request of the account that left is refused before it reaches the hub.
  asking.send_frame(R"({"kind":"start_code_session","relay_addr":"evil:1","password":"mine"})");
  EXPECT_TRUE(asking.ends_without_data());
  EXPECT_TRUE(wait_for_line(logs, refused(kFirstUser, asking_pid)));
  EXPECT_FALSE(pending().has_value());
  EXPECT_EQ(epoch(), 0u);

  // The next user's session: its code and password go to root, not to the account that left.
  *hub.code_state->lock() = CodeSessionSnapshot{CodeSessionPhase::Waiting, "123456789", "next-user-pw"};
  hub.code_events.send(code_event::Waiting{"123456789", std::nullopt});
  EXPECT_EQ(root.expect_frame(),
            R"({"kind":"code_session_status","status":"waiting","code":"123456789","password":"next-user-pw"})");
  EXPECT_TRUE(listening.ends_without_data());
  EXPECT_TRUE(wait_for_line(logs, refused(kFirstUser, listening_pid)));

  // A connection it opens now is refused at once, before any snapshot.
  auto late = connect_as(kFirstUser, host.pipes(), kUiPipeName);
  ASSERT_TRUE(late.has_value());
  (void)late->first.try_send_frame(R"({"kind":"ui","protocol_version":5})");
  EXPECT_TRUE(late->first.ends_without_data());
  // The account now at the console is served.
  auto [next, next_pid] = desk_app_of(kNextUser);
  EXPECT_EQ(next.expect_frame(),
            R"({"kind":"code_session_status","status":"waiting","code":"123456789","password":"next-user-pw"})");
  EXPECT_EQ(ask(next, kPing), kPong);
}

class UiPipeShortHandshake : public UiPipeTest {
 protected:
  void SetUp() override {
    handshake_timeout = 200ms;
    start_server();
  }
};

TEST_F(UiPipeShortHandshake, AClientThatDoesNotFinishItsHelloIsClosedInTime) {
  PipeClient served = desk_app();
  for (const std::string& sent : {std::string(), length_word(40) + R"({"kind":"ui")"}) {
    PipeClient client = connect(kUiPipeName);
    client.send_raw(sent);
    EXPECT_TRUE(client.ends_without_data()) << sent.size();
  }
  EXPECT_TRUE(wait_for_line(logs, ended("handshake not completed within 200 ms")));
  // A Hello longer than its limit is refused unread, well before the time-out.
  PipeClient long_hello = connect(kUiPipeName);
  long_hello.send_raw(frame(R"({"kind":"ui","protocol_version":5})" + std::string(5000, ' ')));
  EXPECT_TRUE(long_hello.ends_without_data());
  EXPECT_TRUE(wait_for_line(logs, ended(R"(frame too large: 5034 (raw len_buf=[00, 00, 13, aa] ascii="...."))")));
  // The time-out is the handshake's only: a served client goes on past it.
  EXPECT_EQ(ask(served, kPing), kPong);
}

TEST_F(UiPipe, ConnectionsInTheirHandshakeAreBoundedPerAccountAndTheBurstLoggedOnce) {
  std::vector<PipeClient> silent;
  for (std::size_t i = 0; i < kPipeHandshakesPerAccountMax; ++i) {
    silent.push_back(connect(kUiPipeName));
    silent.back().send_raw(length_word(40));
    silent.back().wait_drained();
  }
  for (int i = 0; i < 5; ++i) {
    PipeClient over = connect(kUiPipeName);
    (void)child_send(over, frame(R"({"kind":"ui","protocol_version":5})"));
    EXPECT_TRUE(over.ends_without_data()) << i;
  }
  const std::string bound_line =
      pipe_line("WARN", fmt::format(R"(too many pipe connections awaiting their handshake; refusing new ones pipe="\\\\.\\pipe\\brimvale-host-ui" uid={} account=8 total=8)",
                                    ::geteuid()));
  const auto lines = log_lines(logs);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), bound_line), 1);
  // A connection that ends frees its place; admitted connections do not hold one.
  silent.front().close();
  ASSERT_TRUE(wait_for_line(logs, ended("early eof")));
  PipeClient first = desk_app();
  PipeClient second = desk_app();
  EXPECT_EQ(ask(second, kPing), kPong);
}

// Frames still arriving hold the service's memory: each account may hold two of the largest
// frames at most and all accounts four, and a connection that would pass that is closed with
// the oversize text; a frame of the largest size is still read whole.
TEST_F(UiPipe, RequestBytesAreBoundedPerAccountAndInAllButAWholeFrameIsStillRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other accounts";
  constexpr std::size_t kFrame = ipc::kPipeFrameMaxBytes;
  const std::string ping = R"({"kind":"ping"})";
  const std::string whole = ping + std::string(kFrame - ping.size(), ' ');
  // A frame announced whole and sent past its half: its body holds the whole length by now.
  const auto hold_a_frame = [&](PipeClient& client) {
    client.send_raw(length_word(kFrame) + whole.substr(0, kFrame / 2 + 1));
    client.wait_drained();
  };
  const auto refused_line = [](std::string_view ascii) {
    return pipe_line("DEBUG", fmt::format(R"(ui read ended error=frame too large: 100 (raw len_buf=[00, 00, 00, 64] ascii="{}"))", ascii));
  };

  PipeClient full = desk_app();
  full.send_raw(frame(whole));
  EXPECT_EQ(full.expect_frame(), kPong);

  PipeClient first = desk_app();
  PipeClient second = desk_app();
  hold_a_frame(first);
  hold_a_frame(second);
  // The account's share is taken: one more byte of it closes that connection.
  PipeClient over = desk_app();
  over.send_raw(length_word(100) + "{");
  EXPECT_TRUE(over.ends_without_data());
  EXPECT_TRUE(wait_for_line(logs, refused_line("...d")));

  // Another account still has its share, up to the bound of all accounts.
  auto other = connect_as(65534, host.pipes(), kUiPipeName);
  ASSERT_TRUE(other.has_value());
  other->first.send_ui_hello();
  EXPECT_EQ(other->first.expect_frame(), R"({"kind":"ok"})");
  other->first.send_raw(frame(whole));
  EXPECT_EQ(other->first.expect_frame(), kPong);
  hold_a_frame(other->first);
  auto third = connect_as(65533, host.pipes(), kUiPipeName);
  ASSERT_TRUE(third.has_value());
  third->first.send_ui_hello();
  EXPECT_EQ(third->first.expect_frame(), R"({"kind":"ok"})");
  hold_a_frame(third->first);
  auto fourth = connect_as(65532, host.pipes(), kUiPipeName);
  ASSERT_TRUE(fourth.has_value());
  fourth->first.send_ui_hello();
  EXPECT_EQ(fourth->first.expect_frame(), R"({"kind":"ok"})");
  fourth->first.send_raw(length_word(100) + "{");
  EXPECT_TRUE(fourth->first.ends_without_data());

  // A held frame that completes is answered, and its bytes are free again.
  first.send_raw(whole.substr(kFrame / 2 + 1));
  EXPECT_EQ(first.expect_frame(), kPong);
  PipeClient after = desk_app();
  after.send_raw(frame(whole));
  EXPECT_EQ(after.expect_frame(), kPong);
}

class UiHandlerAlone : public UiPipeTest {};

TEST_F(UiHandlerAlone, EndsWhenNoEventSenderIsLeft) {
  constexpr std::string_view kPipe = R"(\\.\pipe\brimvale-test-ui-alone)";
  auto listener = host.pipes().listen(kPipe);
  PipeClient client = connect(kPipe);
  platform::PipeHandle served = platform::accept_pipe_client(listener.socket_fd());
  const auto peer = platform::peer_credentials(served.get());
  auto events = runtime::broadcast_channel<session::CodeSessionEvent>(session::kCodeEventsCapacity);
  auto task = runtime::spawn(executor(), ui_connection_task(std::move(served), peer, handles(), std::move(events.second)));
  client.send_ui_hello();
  EXPECT_EQ(client.expect_frame(), R"({"kind":"ok"})");
  EXPECT_EQ(ask(client, kPing), kPong);
  { auto last_sender = std::move(events.first); }
  EXPECT_TRUE(client.ends_without_data());
  run(task.join());
  EXPECT_TRUE(has_line(logs, pipe_line("DEBUG", "code_events broadcast closed; ui handler exiting")));
}

}  // namespace
}  // namespace brimvale::host_service::win::pipe
