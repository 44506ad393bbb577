#pragma once
// Peers of the account and session-start tests: the fake conductor on loopback, and the host
// service's ui pipe played by the test's own thread (a real listener in a private run folder
// that records the frames the desk writes).

#include <gtest/gtest.h>
#include <poll.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../state/desk_state_test_support.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "brimvale/testing/pipe_peer.hpp"

namespace brimvale::desk::testing {

using brimvale::testing::FakeConductor;
using brimvale::testing::PipePeer;
using brimvale::testing::ScriptedReply;

inline constexpr std::string_view kAcctUser = "7a1e2f3c-0000-4000-8000-00000000000a";
inline constexpr std::string_view kAcctOrg = "0b2c3d4e-0000-4000-8000-00000000000b";
inline constexpr std::string_view kAcctDevice = "0d0d0d0d-0000-4000-8000-00000000000d";
inline constexpr std::string_view kUiOk = R"({"kind":"ok"})";
inline constexpr std::string_view kDeskHello = R"({"kind":"ui","protocol_version":5})";

inline ScriptedReply reply_of(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

inline std::string user_json(std::string_view email = "a@b", bool with_org = true) {
  return fmt::format(R"({{"id":"{}","email":"{}","email_verified":true{}}})", kAcctUser, email,
                     with_org ? fmt::format(R"(,"default_org_id":"{}")", kAcctOrg) : std::string());
}

inline std::string registration_json(std::string_view credential = "dev-cred") {
  return fmt::format(
      R"({{"device":{{"id":"{}","organization_id":"{}","public_id":"987 654 321","public_id_raw":"987654321",)"
      R"("display_name":"Desk","status":"active","is_online":true,"last_seen_at":null,"created_at":"2026-01-02T03:04:05Z"}},)"
      R"("credential":"{}","organization":{{"id":"{}","name":"Acme"}}}})",
      kAcctDevice, kAcctOrg, credential, kAcctOrg);
}

// The ui pipe of a private run folder, served by the test's thread.
class RecordingUiService {
 public:
  explicit RecordingUiService(const platform::NamedPipes& pipes) : listener_(pipes.listen(R"(\\.\pipe\brimvale-host-ui)")) {}

  // The next client, waited for (bounded).
  PipePeer accept() { return brimvale::testing::accept_peer(listener_); }
  // Whether a client has connected and not been accepted; asked once the command answered.
  bool has_waiting_client() {
    try {
      (void)platform::accept_pipe_client(listener_.socket_fd());
      return true;
    } catch (const platform::PipeError&) {
      return false;
    }
  }
  // Plays one delegation: checks the handshake, records the request frame and acknowledges it.
  std::string serve_one_request() {
    PipePeer peer = accept();
    EXPECT_EQ(peer.expect_frame(), kDeskHello);
    peer.send_frame(kUiOk);
    std::string request = peer.expect_frame();
    peer.send_frame(R"({"kind":"pong"})");
    return request;
  }

 private:
  platform::NamedPipeListener listener_;
};

// The desk's context wired to the fake conductor and a private run folder.
class CommandsTest : public DeskTest {
 protected:
  CommandsTest() : pipes_(temp_.path() / "run") {
    std::filesystem::create_directories(pipes_.run_dir());
    std::filesystem::permissions(pipes_.run_dir(), std::filesystem::perms(0755));
  }

  DeskContext desk(Persisted initial = {}) {
    DeskContext c = context(std::move(initial));
    c.ui_pipe = UiPipeAddress::of_process(pipes_);
    return c;
  }
  Persisted with_conductor(Persisted p = {}) const {
    p.conductor_url = server_.base_url();
    return p;
  }

  // Starts `name` through the bridge; the answer comes later.
  std::shared_ptr<RecordingResponder> begin(const DeskContext& c, std::string_view name, std::string_view args) {
    auto responder = std::make_shared<RecordingResponder>();
    bridge_invoke(c, name, args, responder);
    return responder;
  }

  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // The captured lines without their time stamps.
  static std::vector<std::string> untimed(const log::CaptureLogs& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      const auto z = line.find("Z ");
      out.push_back(z == std::string::npos ? line : line.substr(z + 2));
    }
    return out;
  }

  FakeConductor server_;
  platform::NamedPipes pipes_;
};

}  // namespace brimvale::desk::testing
