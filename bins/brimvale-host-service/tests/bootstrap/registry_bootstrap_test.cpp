#include "win/bootstrap/registry_bootstrap.hpp"

#include <gtest/gtest.h>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/registry.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "../support/host_service_test_support.hpp"
#include "win/bootstrap/identity.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::host_service::testing {
namespace {

using brimvale::testing::FakeConductor;
using brimvale::testing::ScriptedReply;
using platform::RegValue;

constexpr const char* kGuid = "6f1c0a52-8f86-4c4b-9a8e-3d0a4f5e9b21";
constexpr const char* kGuidFingerprint = "b29125263f182c5223814964b236e0aecbcee87107d10a0917d6bf3c5cc8b98d";
constexpr const char* kExchangePath = "/api/v1/install/exchange";
constexpr const char* kExchangeReply =
    R"({"device":{"id":"dev-1","public_id":"123 456 789","public_id_raw":"123456789","display_name":"PC1"},)"
    R"("deployment":{"id":"dep-1","name":"Main"},)"
    R"("organization":{"id":"org-1","name":"Acme","logo_url":"https://x.example/logo.png"},)"
    R"("credential":"cred-xyz","extra":{"ignored":[1,2]}})";

ScriptedReply reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class BootstrapTest : public HostServiceTest {
 public:
  BootstrapTest() {
    registry().set_value(platform::kCryptographyKey, platform::kMachineGuidValue, RegValue::sz(kGuid));
    options_.insecure_mode = false;
  }

  const platform::Registry& registry() const { return host_.registry(); }
  StateFile& state() { return *state_; }

  void install(const std::string& token, std::optional<std::string> url) {
    registry().set_value(kInstallKey, "InstallToken", RegValue::sz(token));
    if (url) registry().set_value(kInstallKey, "ConductorUrl", RegValue::sz(*url));
  }

  void bootstrap() { run(run_registry_bootstrap(rt_.blocking_pool(), host_, *state_, options_)); }

  ExchangeResult exchange(const std::string& url, const std::string& token) {
    return run(install_exchange(rt_.blocking_pool(), host_, *state_, url, token, options_));
  }

  std::string exchange_error(const std::string& url, const std::string& token) {
    try {
      exchange(url, token);
    } catch (const std::exception& e) {
      return describe(e);
    }
    return "<no error>";
  }

  std::string expected_body(const std::string& token) const {
    return R"({"install_token":")" + token + R"(","fingerprint":")" + kGuidFingerprint + R"(","display_name":")" +
           exchange_display_name(read_computer_name(), host_.environment()) + R"(","platform":"windows"})";
  }

  FakeConductor server_;
  ExchangeOptions options_;
};

TEST_F(BootstrapTest, ProvisionsFromTheRegistryAndWritesTheState) {
  server_.script(kExchangePath, reply(201, kExchangeReply));
  install("tok-1", server_.base_url() + "///");
  state_->save([] {
    ServiceState s;
    s.pairing_password = "keep-me";
    s.device_id = "old-device";
    s.device_credential = std::nullopt;
    s.decommissioned = false;
    s.deployment_logo_url = "dropped";
    return s;
  }());

  bootstrap();

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kExchangePath);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, expected_body("tok-1"));

  EXPECT_EQ(read_file(state_file()),
            "{\n"
            "  \"conductor_url\": \"" + server_.base_url() + "\",\n"
            "  \"device_credential\": \"cred-xyz\",\n"
            "  \"pairing_password\": \"keep-me\",\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"device_public_id\": \"123 456 789\",\n"
            "  \"device_public_id_raw\": \"123456789\",\n"
            "  \"organization_id\": \"org-1\",\n"
            "  \"organization_name\": \"Acme\",\n"
            "  \"deployment_id\": \"dep-1\",\n"
            "  \"deployment_name\": \"Main\",\n"
            "  \"organization_logo_url\": \"https://x.example/logo.png\"\n"
            "}");
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_EQ(lines_with("registry install identity loaded; exchanging install_token for device credential").size(),
            1u);
  const auto done = lines_with("install-token exchange complete — service is now provisioned");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(R"(device_id="dev-1" org="Acme" deployment="Main")"), std::string::npos) << done[0];
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.find("cred-xyz"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-1"), std::string::npos) << line;
  }
  // The registry is only read: the token stays.
  EXPECT_EQ(registry().get_value(kInstallKey, "InstallToken"), RegValue::sz("tok-1"));

  // Provisioned now: the next start skips.
  bootstrap();
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(BootstrapTest, SkipsInOrderWithoutARequest) {
  struct Case {
    std::string name;
    std::function<void(BootstrapTest&)> setup;
    std::vector<std::string> lines;  // bootstrap lines expected, in order; nothing else
  };
  const std::string kKey = "no HKLM\\Software\\Brimvale\\Install — service will idle until manually provisioned";
  const Case cases[] = {
      {"credential and decommissioned",
       [](BootstrapTest& t) {
         ServiceState s;
         s.device_credential = "c";
         s.decommissioned = true;
         t.state().save(s);
         t.install("tok", std::nullopt);
       },
       {"state.json already has a device credential; skipping registry bootstrap"}},
      {"decommissioned",
       [](BootstrapTest& t) {
         ServiceState s;
         s.decommissioned = true;
         t.state().save(s);
         t.install("tok", std::nullopt);
       },
       {"decommissioned latch set; skipping registry bootstrap (host stays anonymous)"}},
      {"no install key", [](BootstrapTest&) {}, {kKey}},
      {"no install token",
       [](BootstrapTest& t) { t.registry().set_value(kInstallKey, "ConductorUrl", RegValue::sz("https://x")); },
       {}},
      {"token of another type",
       [](BootstrapTest& t) { t.registry().set_value(kInstallKey, "InstallToken", RegValue::dword(5)); },
       {}},
      {"blank token",
       [](BootstrapTest& t) { t.install("   ", std::string("https://x")); },
       {"registry install identity has no install_token (generic MSI); skipping bootstrap"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->clear();
    registry().delete_key(kInstallKey);
    c.setup(*this);
    log::CaptureLogs only_bootstrap(log::Filter::parse("brimvale_host_service::win::bootstrap=trace"));
    bootstrap();
    std::vector<std::string> got;
    for (const auto& l : only_bootstrap.lines()) got.push_back(l.substr(l.find(": ") + 2));
    ASSERT_EQ(got.size(), c.lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.lines[i], 0), 0u) << got[i];
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(BootstrapTest, RegistryUrlFormsAndTheTokenAsStored) {
  server_.script(kExchangePath, reply(200, kExchangeReply));
  server_.script("/ /api/v1/install/exchange", reply(200, kExchangeReply));
  // Trailing slashes go; a trailing blank stays in the URL; the token keeps its blanks.
  install("  tok 2  ", server_.base_url() + "/ ");
  bootstrap();
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/ /api/v1/install/exchange");
  EXPECT_EQ(server_.requests()[0].body, expected_body("  tok 2  "));
  EXPECT_EQ(state_->load().conductor_url, server_.base_url() + "/ ");

  // A multi-string token is its lines joined by line feeds.
  state_->clear();
  registry().set_value(kInstallKey, "InstallToken", RegValue::multi_sz({"a", "b"}));
  registry().set_value(kInstallKey, "ConductorUrl", RegValue::expand_sz(server_.base_url() + "/"));
  bootstrap();
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(server_.requests()[1].path, kExchangePath);
  EXPECT_EQ(server_.requests()[1].body, expected_body("a\\nb"));
}

TEST_F(BootstrapTest, BlankConductorUrlUsesTheBuiltInDefault) {
  install("tok", std::string(" "));
  options_.total_timeout = std::chrono::milliseconds(200);
  bootstrap();  // the default conductor is not reachable from a test: the exchange fails
  const auto lines = lines_with("registry has install_token but no ConductorUrl; using compile-time default");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::string("default_url=\"") + std::string(kDefaultConductorUrl) + "\""),
            std::string::npos);
  const auto failed = lines_with("registry install exchange failed; service will idle until re-bootstrapped");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" WARN "), std::string::npos);
  // Unreachable from here, or (with a network) not a conductor that knows the token.
  const bool unreachable = failed[0].find("error=install exchange POST " + std::string(kDefaultConductorUrl) +
                                          "/api/v1/install/exchange: ") != std::string::npos;
  const bool refused = failed[0].find("error=install exchange returned ") != std::string::npos;
  EXPECT_TRUE(unreachable || refused) << failed[0];
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(BootstrapTest, ExchangeFailuresNameTheirCauseAndChangeNothing) {
  ServiceState before;
  before.pairing_password = "pw";
  before.conductor_url = "https://old.example";
  state_->save(before);
  const std::string before_text = read_file(state_file());
  const std::string base = server_.base_url();

  auto no_credential = std::string(kExchangeReply);
  no_credential.replace(no_credential.find(R"(,"credential":"cred-xyz")"), 24, "");
  auto cut = reply(200, kExchangeReply);
  cut.cut_body_after = 10;
  const std::string conflict_body = "{\"error\":\"token already used\"}\n";
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  const Case cases[] = {
      {reply(409, conflict_body), "install exchange returned 409 Conflict: " + conflict_body},
      {reply(599, "oops \xff"), "install exchange returned 599 <unknown status code>: oops \xEF\xBF\xBD"},
      {reply(200, no_credential), "parse install exchange response: missing field `credential` at line 1 column " +
                                      std::to_string(no_credential.size())},
      {reply(200, std::string(kExchangeReply) + " x"),
       "parse install exchange response: trailing characters at line 1 column " +
           std::to_string(std::string(kExchangeReply).size() + 2)},
      {cut, "parse install exchange response: "},
  };
  for (const auto& c : cases) {
    server_.script(kExchangePath, c.reply);
    const std::string text = exchange_error(base, "tok");
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    EXPECT_EQ(read_file(state_file()), before_text);
  }

  // Nothing came back.
  EXPECT_EQ(exchange_error("http://127.0.0.1:1/", "tok").rfind("install exchange POST http://127.0.0.1:1/api/v1/install/exchange: ", 0),
            0u);
  // An install token never goes over plain http to another machine.
  const std::string refused = exchange_error("http://192.0.2.1", "tok");
  EXPECT_NE(refused.find("refusing to send credentials over plain http"), std::string::npos) << refused;
  EXPECT_EQ(read_file(state_file()), before_text);
}

TEST_F(BootstrapTest, AnEchoedTokenAndTheUrlsUserinfoStayOutOfTheLog) {
  const std::string token = "tok-echoed-secret";
  const std::string echo = expected_body(token);
  server_.script(kExchangePath, reply(400, echo));
  const std::string with_userinfo = "http://admin:hunter2@127.0.0.1:" + std::to_string(server_.port());
  install(token, with_userinfo);

  bootstrap();

  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].body, echo);
  const auto loaded = lines_with("registry install identity loaded; exchanging install_token for device credential");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_NE(loaded[0].find(" conductor_url=\"http://127.0.0.1:" + std::to_string(server_.port()) + "\""),
            std::string::npos)
      << loaded[0];
  const auto failed = lines_with("registry install exchange failed; service will idle until re-bootstrapped");
  ASSERT_EQ(failed.size(), 1u);
  const std::string hidden_echo = R"({"install_token":"<hidden>")";
  EXPECT_NE(failed[0].find(" WARN "), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(" error=install exchange returned 400 Bad Request: " + hidden_echo), std::string::npos)
      << failed[0];
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("admin:hunter2@"), std::string::npos) << line;
  }

  // The error a caller gets keeps the body exactly, token included.
  EXPECT_EQ(exchange_error(server_.base_url(), token), "install exchange returned 400 Bad Request: " + echo);
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(BootstrapTest, DirectExchangeKeepsThePasswordAndReportsTheIdentity) {
  server_.script(kExchangePath, reply(201, kExchangeReply));
  ServiceState before;
  before.pairing_password = "pw";
  before.device_id = "old";
  before.decommissioned = true;
  before.device_credential = "old-cred";
  state_->save(before);
  const ExchangeResult result = exchange(server_.base_url() + "/", "tok");
  EXPECT_EQ(result.device_public_id_raw, "123456789");
  EXPECT_EQ(result.organization_name, "Acme");
  const ServiceState after = state_->load();
  EXPECT_EQ(after.pairing_password, "pw");
  EXPECT_EQ(after.device_id, "dev-1");
  EXPECT_EQ(after.device_credential, "cred-xyz");
  EXPECT_FALSE(after.decommissioned);
  EXPECT_EQ(after.deployment_logo_url, std::nullopt);

  // An unreadable state before the update: the exchange starts from the empty state.
  write_file(state_file(), "not json");
  exchange(server_.base_url(), "tok");
  EXPECT_EQ(state_->load().pairing_password, std::nullopt);
  EXPECT_EQ(state_->load().device_credential, "cred-xyz");
}

TEST_F(BootstrapTest, UnreadableStateStopsTheBootstrap) {
  std::filesystem::create_directories(brimvale_dir());
  write_file(state_file(), "{");
  install("tok", server_.base_url());
  try {
    bootstrap();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(describe(e).rfind("load state: parse " + state_file().string() + ": ", 0), 0u) << describe(e);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(BootstrapTest, HttpsExchangeIsVerified) {
  FakeConductor tls(FakeConductor::Scheme::Https);
  tls.script(kExchangePath, reply(200, kExchangeReply));
  EXPECT_NE(exchange_error(tls.base_url(), "tok"), "<no error>");  // unknown CA
  options_.ca_file = tls.ca_file();
  EXPECT_EQ(exchange(tls.base_url(), "tok").organization_name, "Acme");
  EXPECT_EQ(tls.request_count(), 1u);
}

TEST_F(BootstrapTest, FingerprintFromTheMachineGuidOrTheComputerName) {
  const platform::MachineGuidSource src{registry(), root_ / "no-machine-id"};
  registry().set_value(platform::kCryptographyKey, platform::kMachineGuidValue, RegValue::sz(" ABC-1 "));
  EXPECT_EQ(machine_fingerprint(src, {}), "173896f9bffa2cadd2e7be97b2ad66afbdc1114b3b097956a33fecf56afdf963");
  EXPECT_TRUE(lines_with("MachineGuid unavailable").empty());

  registry().delete_value(platform::kCryptographyKey, platform::kMachineGuidValue);
  EXPECT_EQ(machine_fingerprint(src, {{"COMPUTERNAME", "PC1"}}),
            "db3fba18dcc50170e6b5c25e14bbbc8f184c4d08ae4e41c8e9426c5e19192ce6");
  EXPECT_EQ(machine_fingerprint(src, {}), "bc68d60ea8bb0ca66d41f6874dad788a8719bf577c2024f7af1a46c9d9992168");
  const auto warned = lines_with("MachineGuid unavailable");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find(" WARN "), std::string::npos);
  EXPECT_NE(warned[0].find(" err="), std::string::npos);

  // The machine id stands in for a missing registry value.
  write_file(root_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(machine_fingerprint(host_.machine_guid_source(), {}),
            "a23d006bb020a81dfd1afa15968e07dcae8a9e0016934b97496d839b8aac8fea");
}

TEST_F(BootstrapTest, ComputerNameAndDisplayName) {
  EXPECT_EQ(computer_name_from(std::string("   ")), std::nullopt);
  EXPECT_EQ(computer_name_from(std::nullopt), std::nullopt);
  EXPECT_EQ(computer_name_from(std::string(" DESK-7 ")), "DESK-7");
  EXPECT_EQ(computer_name_from(std::string("PC\xff")), "PC\xEF\xBF\xBD");
  const platform::Environment named{{"COMPUTERNAME", " pc 9 "}};
  EXPECT_EQ(exchange_display_name(computer_name_from(std::string("   ")), named), " pc 9 ");
  EXPECT_EQ(exchange_display_name(std::string("DESK-7"), named), "DESK-7");
  EXPECT_EQ(exchange_display_name(std::nullopt, {}), "Brimvale Host");
  if (auto own = read_computer_name()) {
    EXPECT_EQ(*own, computer_name_from(*own));
  }
}

// The installation's InsecureMode switch, read through the Host's registry.
TEST_F(BootstrapTest, InsecureModeComesFromTheInstallationsRegistryValue) {
  const std::pair<std::optional<RegValue>, bool> cases[] = {
      {std::nullopt, false},
      {RegValue::sz("1"), true},
      {RegValue::sz(std::string("1\0", 2)), true},
      {RegValue::expand_sz("1"), true},
      {RegValue::sz("0"), false},
      {RegValue::sz(" 1"), false},
      {RegValue::dword(1), false},
  };
  for (const auto& [value, on] : cases) {
    registry().delete_value(kInstallKey, "InsecureMode");
    if (value) registry().set_value(kInstallKey, "InsecureMode", *value);
    EXPECT_EQ(read_insecure_mode(registry()), on) << (value ? reg_type_name(value->type) : "absent");
  }
  write_file(registry_file(), "not a registry");
  EXPECT_FALSE(read_insecure_mode(registry()));
}

}  // namespace
}  // namespace brimvale::host_service::testing
