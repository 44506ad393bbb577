#pragma once
// A desk-app pipe server on the test's hub, with an install exchange the test scripts.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimvale/runtime/notify.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "pipe_test_support.hpp"
#include "win/pipe/ui_pipe.hpp"

namespace brimvale::host_service::win::pipe::testing {

// The service's answer to a ping.
inline constexpr std::string_view kPong = R"({"kind":"pong"})";

// Records each exchange and answers as scripted; can hold each call until released.
struct ScriptedExchange : std::enable_shared_from_this<ScriptedExchange> {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;  // (conductor URL, token)
  std::optional<std::string> failure;                     // throw this text instead of answering
  ProvisionOutcome outcome{"123456789", "Acme"};
  bool hold = false;
  runtime::Notify released;

  InstallExchangeFn function() {
    return [self = shared_from_this()](std::string url, std::string token) {
      return self->call(std::move(url), std::move(token));
    };
  }

 private:
  asio::awaitable<ProvisionOutcome> call(std::string url, std::string token) {
    bool wait = false;
    {
      std::lock_guard lock(mutex);
      calls.emplace_back(std::move(url), std::move(token));
      wait = hold;
    }
    if (wait) co_await released.notified();
    std::lock_guard lock(mutex);
    if (failure) throw Error(*failure);
    co_return outcome;
  }
};

class UiPipeTest : public PipeTest {
 protected:
  UiPipeTest() : status(runtime::watch_channel(session::HostStatus{})) {}

  UiPipeHandles handles() {
    return UiPipeHandles{state, status.second, hub.code_request, hub.code_state, hub.cancel_epoch, policy,
                         exchange->function(), handshake_timeout};
  }
  void start_server() {
    loop.emplace(runtime::spawn(executor(), ui_accept_loop(UiPipeInputs{host.pipes(), handles(), hub.code_events})));
  }
  // A desk app past its handshake.
  PipeClient desk_app() {
    PipeClient client = connect(ipc::kUiPipeName);
    client.send_ui_hello();
    EXPECT_EQ(client.expect_frame(), R"({"kind":"ok"})");
    return client;
  }
  // Sends one request and returns the reply.
  std::string ask(PipeClient& client, std::string_view request) {
    client.send_frame(request);
    return client.expect_frame();
  }
  std::uint64_t epoch() { return hub.cancel_epoch.borrow(); }
  std::optional<session::CodeSessionRequest> pending() { return *hub.code_request->lock(); }

  session::CodeSessionHub hub = session::new_code_session_hub();
  std::pair<runtime::WatchSender<session::HostStatus>, runtime::WatchReceiver<session::HostStatus>> status;
  std::shared_ptr<TestPolicy> policy = std::make_shared<TestPolicy>();
  std::shared_ptr<ScriptedExchange> exchange = std::make_shared<ScriptedExchange>();
  std::optional<runtime::JoinHandle<void>> loop;
  std::chrono::steady_clock::duration handshake_timeout = kPipeHandshakeTimeout;
};

}  // namespace brimvale::host_service::win::pipe::testing
