#pragma once
// The device and session command tests: the desk's context on a private run folder (the ui
// pipe played by a scripted service or served by the host service's own server), a shell
// that records what the commands publish, a real HTTP conductor on loopback, and the one
// answer of each call.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "../link/link_test_support.hpp"
#include "../state/desk_state_test_support.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "lib/desk_context.hpp"
#include "lib/dispatch.hpp"

namespace brimvale::desk::testing {

using brimvale::testing::FakeConductor;
using brimvale::testing::ScriptedReply;

inline constexpr std::string_view kOrgId = "0b2c3d4e-0000-4000-8000-00000000000b";
inline constexpr std::string_view kDeviceId = "0d0d0d0d-0000-4000-8000-00000000000d";
inline constexpr std::string_view kDeploymentId = "0e0e0e0e-0000-4000-8000-00000000000e";

inline ScriptedReply reply_of(int status, std::string body, std::string content_type = "application/json") {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

class ControlTest : public LinkTest {
 protected:
  DeskContext context(Persisted initial = {}, platform::Environment env = platform::Environment{}) {
    DeskContext c;
    c.app_state = std::make_shared<AppState>(folders, std::move(initial));
    c.session_state = std::make_shared<LastSessionEvent>();
    c.executor = rt.executor();
    c.pool = &rt.blocking_pool();
    c.environment = std::move(env);
    c.shell = shell;
    c.ui_pipe = address();
    return c;
  }

  // A machine the desk registered: credential, organisation and device, on `conductor_url`.
  static Persisted registered(std::string conductor_url) {
    Persisted p;
    p.auth_token = "user-token";
    p.user_email = "ada@example.com";
    p.conductor_url = std::move(conductor_url);
    p.device_credential = "dev-cred";
    p.device_id = Uuid::parse(kDeviceId);
    p.organization_id = Uuid::parse(kOrgId);
    p.public_id_raw = "123456789";
    p.organization_name = "Acme";
    return p;
  }

  // Starts the call through the bridge; the test may then play the service.
  static std::shared_ptr<RecordingResponder> invoke(const DeskContext& c, std::string_view name,
                                                    std::string_view args = "{}") {
    auto responder = std::make_shared<RecordingResponder>();
    bridge_invoke(c, name, args, responder);
    return responder;
  }
  // Its one answer: "resolve <json>" or "reject <json>".
  static std::string answer(RecordingResponder& responder) {
    std::string a = responder.wait();
    EXPECT_EQ(responder.count(), 1u);
    return a;
  }
  static std::string call(const DeskContext& c, std::string_view name, std::string_view args = "{}") {
    return answer(*invoke(c, name, args));
  }

  // A command function run directly (with settings the bridge does not give), answered as the
  // bridge would: "resolve <json>" or "reject <text>".
  std::string run(asio::awaitable<std::string> command) {
    auto outcome = [](asio::awaitable<std::string> c) -> asio::awaitable<std::string> {
      try {
        co_return "resolve " + co_await std::move(c);
      } catch (const std::exception& e) {
        co_return "reject " + std::string(e.what());
      }
    };
    auto f = start(outcome(std::move(command)));
    return finish(f);
  }

  // Log lines of the desk's targets, without their time stamps.
  std::vector<std::string> desk_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_lines()) {
      if (line.find(" brimvale_desk_lib") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  DeskFolders folders{dir.path() / "roaming", dir.path() / "local"};
};

}  // namespace brimvale::desk::testing
