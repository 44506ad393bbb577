#pragma once
// The session task under test: the real task on a real runtime, with the body's channels and
// hub, agents played by socket pairs, relay sessions whose outcomes the test scripts, a
// virtual clock for the task's pauses, and a fake conductor on loopback for self-init.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/host_service_test_support.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/virtual_clock.hpp"
#include "brimvale/testing/eventually.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "win/session/session_task.hpp"

namespace brimvale::host_service::win::session::session_task_testing {

using namespace std::chrono_literals;
using brimvale::testing::FakeConductor;
using brimvale::testing::ScriptedReply;

using brimvale::testing::eventually;

using brimvale::testing::VirtualClock;

// What a relay session was given (the agent itself stays with the session).
struct RelayCall {
  std::string relay_addr;
  OptText relay_tls_fingerprint;
  OptText desired_code;
  std::string password;
  std::optional<Uuid> owner_device_id;
  OptText code_mode_access;
  OptText blackout_window_classes;
  OptText blackout_title_patterns;
  SessionPolicy policy;
  bool lock_host_on_disconnect = false;
  bool multi_viewer = false;
  std::uint32_t agent_session = 0;
};

// How a scripted relay session ends.
struct RelayOutcome {
  enum class Kind { Code, Fail, UntilStopped } kind = Kind::UntilStopped;
  std::optional<proto::SessionCode> code;
  std::exception_ptr error;

  static RelayOutcome ends_with(std::optional<proto::SessionCode> code) { return {Kind::Code, code, nullptr}; }
  static RelayOutcome fails_with(std::exception_ptr error) { return {Kind::Fail, std::nullopt, std::move(error)}; }
  // Runs until abandoned, or ends without a code at shutdown (as a real session does).
  static RelayOutcome until_stopped() { return {}; }
};

inline proto::SessionCode session_code(std::string_view digits) {
  proto::SessionCode code;
  for (std::size_t i = 0; i < code.chars.size(); ++i) code.chars[i] = static_cast<std::uint8_t>(digits[i]);
  return code;
}

// Relay sessions that follow the test's script in call order (an unscripted call runs
// until stopped) and record what each was given.
class RelayScript {
 public:
  void push(RelayOutcome outcome) {
    std::lock_guard lock(state_->mutex);
    state_->outcomes.push_back(std::move(outcome));
  }
  std::vector<RelayCall> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  std::size_t call_count() const { return calls().size(); }
  // Sessions that were abandoned while they ran (their frames were destroyed unfinished).
  int abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->abandoned;
  }
  RunRelaySession runner() {
    return [state = state_](RelaySessionArgs args, RelaySessionEnv env) {
      return run(state, std::move(args), std::move(env));
    };
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::deque<RelayOutcome> outcomes;
    std::vector<RelayCall> calls;
    int abandoned = 0;
  };
  struct AbandonProbe {
    std::shared_ptr<State> state;
    bool finished = false;
    ~AbandonProbe() {
      if (finished) return;
      std::lock_guard lock(state->mutex);
      ++state->abandoned;
    }
  };
  static boost::asio::awaitable<std::optional<proto::SessionCode>> run(std::shared_ptr<State> state,
                                                                       RelaySessionArgs args, RelaySessionEnv env) {
    RelayOutcome outcome;
    {
      std::lock_guard lock(state->mutex);
      state->calls.push_back(RelayCall{args.relay_addr, args.relay_tls_fingerprint, args.desired_code, args.password,
                                       args.owner_device_id, args.code_mode_access, args.blackout_window_classes,
                                       args.blackout_title_patterns, args.policy, args.lock_host_on_disconnect,
                                       args.multi_viewer, args.agent.session_id});
      if (!state->outcomes.empty()) {
        outcome = std::move(state->outcomes.front());
        state->outcomes.pop_front();
      }
    }
    if (outcome.kind == RelayOutcome::Kind::Fail) std::rethrow_exception(outcome.error);
    if (outcome.kind == RelayOutcome::Kind::Code) co_return outcome.code;
    AbandonProbe probe{state};
    co_await runtime::wait_shutdown(env.shutdown);
    probe.finished = true;
    co_return std::nullopt;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The test's side of an agent connection: closed once the service released the agent.
class AgentPeer {
 public:
  explicit AgentPeer(UniqueFd fd) : fd_(std::move(fd)) {}
  // True once the other side is closed (reads end of file).
  bool released() const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c = 0;
    return ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

 private:
  UniqueFd fd_;
};

class SessionTaskTest : public host_service::testing::HostServiceTest {
 protected:
  SessionTaskTest() {
    auto [tx, rx] = make_agent_channel_pair();
    agent_tx_.emplace(std::move(tx));
    agent_rx_.emplace(std::move(rx));
    events_.emplace(hub_.code_events.subscribe());
  }
  ~SessionTaskTest() override {
    if (task_) {
      shutdown_tx_.send(true);
      EXPECT_TRUE(run(task_->join_for(20s))) << "the session task did not end at shutdown";
    }
  }

  static std::pair<pipe::AgentChannelSender, pipe::AgentChannelReceiver> make_agent_channel_pair() {
    return pipe::make_agent_channel();
  }

  void start() {
    SessionTaskOptions options;
    options.conductor = ConductorAccess{state_, &rt_.blocking_pool(), false};
    options.run_relay_session = relay_.runner();
    options.sleep = clock_.sleeper();
    options.computer_name = host_.computer_name();
    options.host_fingerprint = std::string(64, 'a');
    SessionTaskArgs args{shutdown_rx_, std::move(*agent_rx_), host_status_tx_, hub_, hub_.cancel_epoch.subscribe(),
                         applied_policy_hash_};
    agent_rx_.reset();
    task_.emplace(runtime::spawn(rt_.executor(), session_task(std::move(args), std::move(options))));
  }

  // A new agent of Windows session `session_id`, handed to the task; the test keeps the peer.
  std::shared_ptr<AgentPeer> push_agent(std::uint32_t session_id = 1) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto pipe = ipc::make_shared_pipe(rt_.executor(), UniqueFd(fds[0]), platform::PeerCredentials{});
    pipe::AgentConnection connection{std::move(pipe.reader), std::move(pipe.writer), session_id};
    auto sender = *agent_tx_;
    EXPECT_TRUE(run(send_agent(std::move(sender), std::move(connection))));
    return std::make_shared<AgentPeer>(UniqueFd(fds[1]));
  }
  static boost::asio::awaitable<bool> send_agent(pipe::AgentChannelSender sender, pipe::AgentConnection connection) {
    co_return co_await sender.send(std::move(connection));
  }

  // Puts a request into the slot and bumps the epoch, as the desk app's start does.
  void start_code_session(CodeSessionRequest request) {
    {
      auto slot = hub_.code_request->lock();
      *slot = std::move(request);
    }
    bump_cancel_epoch(hub_.cancel_epoch);
  }
  // Empties the slot and bumps the epoch, as the desk app's stop does.
  void stop_session() {
    {
      auto slot = hub_.code_request->lock();
      slot->reset();
    }
    bump_cancel_epoch(hub_.cancel_epoch);
  }
  void put_request(CodeSessionRequest request) {
    auto slot = hub_.code_request->lock();
    *slot = std::move(request);
  }
  std::optional<CodeSessionRequest> slot_content() {
    auto slot = hub_.code_request->lock();
    return *slot;
  }

  // The events published so far, in order (the test's own receiver).
  std::vector<CodeSessionEvent> events() {
    for (;;) {
      auto item = events_->try_recv();
      if (auto* event = std::get_if<CodeSessionEvent>(&item)) {
        seen_events_.push_back(std::move(*event));
        continue;
      }
      break;
    }
    return seen_events_;
  }
  bool wait_events(std::size_t n) {
    return eventually([&] { return events().size() >= n; });
  }
  bool wait_line(const std::string& text, std::size_t n = 1) {
    return eventually([&] { return lines_with(text).size() >= n; });
  }
  bool wait_calls(std::size_t n) {
    return eventually([&] { return relay_.call_count() >= n; });
  }
  bool wait_pending(std::vector<std::chrono::steady_clock::duration> delays) {
    return eventually([&] { return clock_.pending() == delays; });
  }
  bool wait_ended() {
    return eventually([&] { return task_->is_finished(); });
  }

  // A request as the desk app sends one.
  static CodeSessionRequest desk_request() {
    CodeSessionRequest r;
    r.relay_addr = "relay-a.example:4433";
    r.password = "desk-pw-1";
    r.desired_code = "111222333";
    r.relay_tls_fingerprint = "old-pin";
    return r;
  }

  // state.json of a provisioned host whose conductor is `conductor`.
  ServiceState provisioned_state(const FakeConductor& conductor) {
    ServiceState s;
    s.conductor_url = conductor.base_url();
    s.device_credential = "device-cred-1";
    s.pairing_password = "stored-pw";
    s.device_id = "00112233-4455-6677-8899-aabbccddeeff";
    s.device_public_id_raw = "123 456 789";
    return s;
  }

  static ScriptedReply json_reply(int status, std::string body) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  CodeSessionHub hub_ = new_code_session_hub();
  std::optional<pipe::AgentChannelSender> agent_tx_;
  std::optional<pipe::AgentChannelReceiver> agent_rx_;
  runtime::WatchSender<bool> shutdown_tx_ = runtime::watch_channel(false).first;
  runtime::WatchReceiver<bool> shutdown_rx_ = shutdown_tx_.subscribe();
  runtime::WatchSender<HostStatus> host_status_tx_ = runtime::watch_channel(HostStatus{}).first;
  AppliedPolicyHash applied_policy_hash_ = std::make_shared<AppliedPolicyHashCell>();
  std::optional<runtime::BroadcastReceiver<CodeSessionEvent>> events_;
  std::vector<CodeSessionEvent> seen_events_;
  VirtualClock clock_;
  RelayScript relay_;
  std::optional<runtime::JoinHandle<void>> task_;
};

}  // namespace brimvale::host_service::win::session::session_task_testing
