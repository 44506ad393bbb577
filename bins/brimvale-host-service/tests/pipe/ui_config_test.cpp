// The desk app's configuration requests on a real state.json: each request's effect on the
// file and on the code-session hub, their failure replies, and the provisioning exchange
// against a fake conductor.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "brimvale/testing/fake_conductor.hpp"
#include "ui_pipe_support.hpp"
#include "win/pipe/ui_config.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::host_service::win::pipe {
namespace {

using namespace testing;
using proto::CodeSessionPhase;
using proto::UiEvent;
using session::CodeSessionSnapshot;

using testing::kPong;

class UiConfig : public UiPipeTest {
 protected:
  UiConfig() { request_handles.emplace(handles()); }

  // Runs one request through the handler's dispatch, as the root user's desk app.
  std::string request(std::string_view json) {
    const auto parsed = proto::decode<proto::UiBound>(json);
    const UiEvent reply = run(dispatch_ui_request(parsed, *request_handles, PeerCredentials{0, 0, 1}));
    return proto::encode(reply);
  }

  ServiceState stored() { return state->load(); }
  void store(const ServiceState& s) { state->save(s); }
  void write_state_text(const std::string& text) {
    std::filesystem::create_directories(state_file().parent_path());
    std::ofstream(state_file()) << text;
  }

  // A running session with a pending request, to see what a request leaves alone.
  void session_in_progress() {
    *hub.code_state->lock() = CodeSessionSnapshot{CodeSessionPhase::Paired, "123456789", "pw", std::nullopt, "Ann"};
    *hub.code_request->lock() = session::CodeSessionRequest{"relay:1", "pw"};
  }
  bool session_untouched() {
    return epoch() == 0 && pending().has_value() && hub.code_state->lock()->status == CodeSessionPhase::Paired;
  }
  bool session_reset() {
    const CodeSessionSnapshot reset{CodeSessionPhase::Idle, std::nullopt, std::nullopt, std::nullopt, "Ann"};
    return epoch() == 1 && !pending().has_value() && *hub.code_state->lock() == reset;
  }
  static std::string error_reply(std::string_view message) {
    return fmt::format(R"({{"kind":"code_session_status","status":"error","message":"{}"}})", message);
  }

  std::optional<UiPipeHandles> request_handles;
};

TEST_F(UiConfig, SetMachineConfigStoresWhatIsGivenAndBumpsOnlyForANewCredential) {
  session_in_progress();
  ServiceState before;
  before.conductor_url = "https://c.example";
  before.device_credential = "cred-1";
  before.pairing_password = "pw";
  before.organization_name = "Old Org";
  store(before);

  // Metadata only: saved, nothing else moves.
  EXPECT_EQ(request(R"({"kind":"set_machine_config","organization_name":"Acme","host_display_name":"PC","machine_fingerprint":"f"})"),
            kPong);
  ServiceState expected = before;
  expected.organization_name = "Acme";
  EXPECT_EQ(stored(), expected);
  EXPECT_TRUE(session_untouched());
  EXPECT_TRUE(has_line(logs, pipe_line("INFO", "SetMachineConfig: persisted metadata; no connect-critical change — leaving active session intact")));

  // The same credential is no change; a conductor URL is ignored with a warning.
  EXPECT_EQ(request(R"({"kind":"set_machine_config","device_credential":"cred-1","conductor_url":"https://evil.example"})"), kPong);
  EXPECT_EQ(stored(), expected);
  EXPECT_TRUE(session_untouched());
  EXPECT_TRUE(has_line(logs, pipe_line("WARN", "SetMachineConfig: conductor_url is deprecated as an input and was ignored; "
                                               "brimvale-host-service is the sole authority for this field (state.json + "
                                               R"(compile-time default) ignored_url="https://evil.example")")));

  // A new credential bumps the epoch and leaves the slot and the snapshot alone.
  EXPECT_EQ(request(R"({"kind":"set_machine_config","device_credential":"cred-2","device_id":"d","device_public_id_raw":"123","organization_id":"o","deployment_id":"dep","deployment_name":"Main"})"),
            kPong);
  expected.device_credential = "cred-2";
  expected.device_id = "d";
  expected.device_public_id_raw = "123";
  expected.organization_id = "o";
  expected.deployment_id = "dep";
  expected.deployment_name = "Main";
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(epoch(), 1u);
  EXPECT_TRUE(pending().has_value());
  EXPECT_TRUE(has_line(logs, pipe_line("INFO", "SetMachineConfig: connect-critical change; bumped cancel to re-init "
                                               "conductor_changed=false cred_changed=true")));
  // The credential never reaches the log.
  for (const auto& line : log_lines(logs)) EXPECT_EQ(line.find("cred-2"), std::string::npos) << line;
}

TEST_F(UiConfig, SetMachineConfigOnAMachineWithoutStateCountsTheCredentialAsNew) {
  EXPECT_EQ(request(R"({"kind":"set_machine_config","device_credential":"cred"})"), kPong);
  EXPECT_EQ(stored().device_credential, "cred");
  EXPECT_EQ(epoch(), 1u);
}

TEST_F(UiConfig, SetMachineConfigFailuresChangeNothing) {
  session_in_progress();
  write_state_text("{ not json");
  const std::string load_error = "parse " + state_file().string() + ": key must be a string at line 1 column 3";
  EXPECT_EQ(request(R"({"kind":"set_machine_config","device_credential":"cred"})"), error_reply("load failed: " + load_error));
  EXPECT_TRUE(has_line(logs, pipe_line("WARN", "SetMachineConfig: state load failed error=" + load_error)));
  EXPECT_TRUE(session_untouched());

  // A state.json.tmp that cannot be replaced makes the save fail: the file and the epoch stay.
  ServiceState before;
  before.device_credential = "cred-1";
  store(before);
  std::filesystem::create_directories(state_file().string() + ".tmp/blocker");
  const std::string reply = request(R"({"kind":"set_machine_config","device_credential":"cred-2"})");
  EXPECT_EQ(reply.rfind(R"({"kind":"code_session_status","status":"error","message":"save failed: )", 0), 0u) << reply;
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(session_untouched());
  bool logged = false;
  for (const auto& line : log_lines(logs)) logged |= line.rfind(pipe_line("WARN", "SetMachineConfig: state save failed error="), 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(UiConfig, QueryConfigReportsTheStoredStateOrTheBuiltInConductor) {
  constexpr std::string_view kDefault = R"({"kind":"config","conductor_url":"https://conductor.brimvale.com","has_credential":false})";
  EXPECT_EQ(request(R"({"kind":"query_config"})"), kDefault);  // no state file

  struct Case {
    ServiceState state;
    std::string reply;
  };
  ServiceState blank_url;
  blank_url.conductor_url = "   ";
  ServiceState full;
  full.conductor_url = "https://c.example/";
  full.device_credential = "";
  full.device_public_id_raw = "123456789";
  full.organization_name = "Acme";
  full.organization_logo_url = "https://l/o.png";
  full.deployment_logo_url = "https://l/d.png";
  full.deployment_name = "not reported";
  const Case cases[] = {
      {blank_url, std::string(kDefault)},
      {full,
       R"({"kind":"config","conductor_url":"https://c.example/","has_credential":true,"device_public_id_raw":"123456789","organization_name":"Acme","organization_logo_url":"https://l/o.png","deployment_logo_url":"https://l/d.png"})"},
  };
  for (const auto& c : cases) {
    store(c.state);
    EXPECT_EQ(request(R"({"kind":"query_config"})"), c.reply);
  }
  // A state that cannot be read: nothing but has_credential false, and no log line.
  write_state_text("nope");
  const auto lines_before = logs.lines().size();
  EXPECT_EQ(request(R"({"kind":"query_config"})"), R"({"kind":"config","has_credential":false})");
  EXPECT_EQ(logs.lines().size(), lines_before);
}

TEST_F(UiConfig, RotatePasswordStoresItAndResetsTheSession) {
  session_in_progress();
  ServiceState before;
  before.device_credential = "cred";
  before.pairing_password = "old";
  store(before);
  EXPECT_EQ(request(R"({"kind":"rotate_password","password":"new-pw"})"), kPong);
  EXPECT_EQ(stored().pairing_password, "new-pw");
  EXPECT_EQ(stored().device_credential, "cred");
  EXPECT_TRUE(session_reset());
  EXPECT_TRUE(has_line(logs, pipe_line("INFO", "RotatePassword: persisted new pairing password + bumped cancel; self-init will re-register with it")));
}

TEST_F(UiConfig, RotatePasswordRefusesABlankPasswordAndReportsFailures) {
  session_in_progress();
  ServiceState before;
  before.pairing_password = "old";
  store(before);
  for (std::string_view blank : {R"("")", R"("   ")", R"("\t\n")"}) {
    EXPECT_EQ(request(fmt::format(R"({{"kind":"rotate_password","password":{}}})", blank)),
              error_reply("password must not be blank"));
  }
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(session_untouched());
  EXPECT_TRUE(has_line(logs, pipe_line("WARN", "RotatePassword: blank password refused")));

  write_state_text("{ not json");
  const std::string load_error = "parse " + state_file().string() + ": key must be a string at line 1 column 3";
  EXPECT_EQ(request(R"({"kind":"rotate_password","password":"pw"})"), error_reply("load failed: " + load_error));
  EXPECT_TRUE(has_line(logs, pipe_line("WARN", "RotatePassword: state load failed error=" + load_error)));
  EXPECT_TRUE(session_untouched());
}

TEST_F(UiConfig, ProvisionWithTokenChoosesTheConductorAndResetsOnlyOnSuccess) {
  struct Case {
    std::optional<std::string> stored_url;
    std::string request;
    std::string conductor;
  };
  const Case cases[] = {
      {std::nullopt, R"({"kind":"provision_with_token","install_token":" tok ","conductor_url":"https://a.example//"})",
       "https://a.example"},
      {"https://stored.example/", R"({"kind":"provision_with_token","install_token":" tok ","conductor_url":""})",
       "https://stored.example/"},
      {"https://stored.example", R"({"kind":"provision_with_token","install_token":" tok ","conductor_url":" \t"})",
       "https://stored.example"},
      {"  ", R"({"kind":"provision_with_token","install_token":" tok "})", "https://conductor.brimvale.com"},
      {std::nullopt, R"({"kind":"provision_with_token","install_token":" tok ","conductor_url":" https://b.example/ "})",
       " https://b.example/ "},
  };
  for (const auto& c : cases) {
    ServiceState state;
    state.conductor_url = c.stored_url;
    store(state);
    exchange->calls.clear();
    EXPECT_EQ(request(c.request),
              R"({"kind":"provision_result","ok":true,"device_public_id_raw":"123456789","organization_name":"Acme"})");
    ASSERT_EQ(exchange->calls.size(), 1u);
    EXPECT_EQ(exchange->calls[0], std::make_pair(c.conductor, std::string(" tok "))) << c.request;
    EXPECT_TRUE(has_line(logs, pipe_line("INFO", fmt::format(R"(ProvisionWithToken: exchanging install_token via service conductor="{}")",
                                                             c.conductor))));
  }
  // An unreadable state falls back to the built-in conductor without a log line.
  write_state_text("nope");
  exchange->calls.clear();
  request(R"({"kind":"provision_with_token","install_token":"t"})");
  EXPECT_EQ(exchange->calls.at(0).first, "https://conductor.brimvale.com");
  EXPECT_TRUE(has_line(logs, pipe_line("INFO", R"(ProvisionWithToken: provisioned + bumped cancel to self-init org=Some("Acme"))")));
}

TEST_F(UiConfig, ProvisionWithTokenSuccessResetsAndFailureLeavesTheSession) {
  session_in_progress();
  exchange->failure = "install exchange returned 409 Conflict: taken";
  EXPECT_EQ(request(R"({"kind":"provision_with_token","install_token":"tok"})"),
            R"({"kind":"provision_result","ok":false,"error":"install exchange returned 409 Conflict: taken"})");
  EXPECT_TRUE(session_untouched());
  EXPECT_TRUE(has_line(logs, pipe_line("WARN", "ProvisionWithToken: exchange failed error=install exchange returned 409 Conflict: taken")));

  exchange->failure.reset();
  exchange->outcome = ProvisionOutcome{std::nullopt, std::nullopt};
  EXPECT_EQ(request(R"({"kind":"provision_with_token","install_token":"tok"})"), R"({"kind":"provision_result","ok":true})");
  EXPECT_TRUE(session_reset());
  // The token never reaches the log.
  for (const auto& line : log_lines(logs)) EXPECT_EQ(line.find("tok\""), std::string::npos) << line;
}

TEST_F(UiConfig, ProvisionWithTokenAgainstAConductor) {
  brimvale::testing::FakeConductor conductor;
  conductor.script("/api/v1/install/exchange",
                   {201, R"({"device":{"id":"dev-1","public_id":"123 456 789","public_id_raw":"123456789","display_name":"PC1"},)"
                         R"("deployment":{"id":"dep-1","name":"Main"},"organization":{"id":"org-1","name":"Acme"},)"
                         R"("credential":"cred-xyz"})"});
  ExchangeOptions options;
  options.insecure_mode = false;
  const auto machine_id = dir.path() / "machine-id";
  std::ofstream(machine_id) << "0123456789abcdef0123456789abcdef\n";
  request_handles->install_exchange = make_install_exchange(rt.blocking_pool(), host, state, options);
  ServiceState before;
  before.pairing_password = "kept";
  store(before);

  EXPECT_EQ(request(fmt::format(R"({{"kind":"provision_with_token","install_token":"tok","conductor_url":"{}/"}})", conductor.base_url())),
            R"({"kind":"provision_result","ok":true,"device_public_id_raw":"123456789","organization_name":"Acme"})");
  EXPECT_EQ(stored().device_credential, "cred-xyz");
  EXPECT_EQ(stored().pairing_password, "kept");
  EXPECT_EQ(epoch(), 1u);

  conductor.script("/api/v1/install/exchange", {409, R"({"error":"taken"})"});
  EXPECT_EQ(request(fmt::format(R"({{"kind":"provision_with_token","install_token":"tok","conductor_url":"{}"}})", conductor.base_url())),
            R"({"kind":"provision_result","ok":false,"error":"install exchange returned 409 Conflict: {\"error\":\"taken\"}"})");
  EXPECT_EQ(epoch(), 1u);
  EXPECT_EQ(conductor.request_count(), 2u);
}

TEST_F(UiConfig, ProvisionWithTokenKeepsAnEchoedTokenAndTheUrlsUserinfoOutOfTheLog) {
  brimvale::testing::FakeConductor conductor;
  conductor.script("/api/v1/install/exchange", {400, R"({"error":"unknown","install_token":"tok-echoed-secret"})"});
  ExchangeOptions options;
  options.insecure_mode = false;
  const auto machine_id = dir.path() / "machine-id";
  std::ofstream(machine_id) << "0123456789abcdef0123456789abcdef\n";
  request_handles->install_exchange = make_install_exchange(rt.blocking_pool(), host, state, options);
  const std::string plain_url = conductor.base_url();
  const std::string with_userinfo = "http://admin:hunter2@" + plain_url.substr(std::string("http://").size());

  // The reply to the desk app keeps the body exactly, token included.
  EXPECT_EQ(request(fmt::format(R"({{"kind":"provision_with_token","install_token":"tok-echoed-secret","conductor_url":"{}"}})",
                                with_userinfo)),
            R"({"kind":"provision_result","ok":false,"error":"install exchange returned 400 Bad Request: )"
            R"({\"error\":\"unknown\",\"install_token\":\"tok-echoed-secret\"}"})");
  ASSERT_EQ(conductor.request_count(), 1u);
  EXPECT_TRUE(has_line(logs, pipe_line("INFO", fmt::format(R"(ProvisionWithToken: exchanging install_token via service conductor="{}")",
                                                           plain_url))));
  EXPECT_TRUE(has_line(logs, pipe_line("WARN", "ProvisionWithToken: exchange failed error=install exchange returned 400 Bad "
                                               R"(Request: {"error":"unknown","install_token":"<hidden>"})")));
  for (const auto& line : log_lines(logs)) {
    EXPECT_EQ(line.find("tok-echoed-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

TEST_F(UiConfig, ClearProvisioningRemovesTheStateAndResetsTheSession) {
  session_in_progress();
  ServiceState state;
  state.device_credential = "cred";
  store(state);
  EXPECT_EQ(request(R"({"kind":"clear_provisioning"})"), kPong);
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  EXPECT_TRUE(session_reset());
  const std::string cleared = fmt::format("{:>5} brimvale_host_service::win::state: state cleared (deprovisioned) path={}",
                                          "INFO", state_file().string());
  const std::string requested = pipe_line("INFO", "brimvale-desk requested ClearProvisioning; deprovisioned");
  auto count = [&](const std::string& l) {
    const auto lines = log_lines(logs);
    return std::count(lines.begin(), lines.end(), l);
  };
  EXPECT_EQ(count(cleared), 1);
  EXPECT_EQ(count(requested), 1);

  // Again, with nothing to remove: no "cleared" line, the rest as before.
  EXPECT_EQ(request(R"({"kind":"clear_provisioning"})"), kPong);
  EXPECT_EQ(count(cleared), 1);
  EXPECT_EQ(count(requested), 2);
  EXPECT_EQ(epoch(), 2u);
}

TEST_F(UiConfig, ClearProvisioningThatCannotRemoveTheFileSaysSo) {
  session_in_progress();
  std::filesystem::create_directories(state_file() / "in-the-way");  // state.json is a folder
  const std::string error = fmt::format("remove {}: Is a directory", state_file().string());
  EXPECT_EQ(request(R"({"kind":"clear_provisioning"})"), error_reply("clear failed: " + error));
  EXPECT_TRUE(has_line(logs, pipe_line("WARN", "ClearProvisioning: failed to remove state.json error=" + error)));
  EXPECT_FALSE(has_line(logs, pipe_line("INFO", "brimvale-desk requested ClearProvisioning; deprovisioned")));
  EXPECT_TRUE(session_reset());  // the session starts over all the same
}

}  // namespace
}  // namespace brimvale::host_service::win::pipe
