#include "win/bootstrap/registry_bootstrap.hpp"

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/base/text_forms.hpp"
#include "brimvale/conductor_client/conductor_error.hpp"
#include "brimvale/conductor_client/records.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"
#include "brimvale/platform/registry.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "win/bootstrap/identity.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::host_service {
namespace {

using conductor_client::is_blank;

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// A value read as text: REG_SZ, REG_EXPAND_SZ (not expanded) or REG_MULTI_SZ (joined by
// line feeds), without the trailing NULs of the stored data; anything else is absent.
std::optional<std::string> text_value(const platform::RegKey& key, std::string_view name) {
  const platform::RegValue* v = key.value(name);
  if (v == nullptr) return std::nullopt;
  std::string text;
  if (const std::string* s = v->text()) {
    text = *s;
  } else if (const auto* lines = v->lines()) {
    for (std::size_t i = 0; i < lines->size(); ++i) {
      if (i > 0) text += '\n';
      text += (*lines)[i];
    }
  } else {
    return std::nullopt;
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string exchange_body(const std::string& install_token, const std::string& fingerprint,
                          const std::string& display_name) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("install_token");
  w.string(install_token);
  w.key("fingerprint");
  w.string(fingerprint);
  w.key("display_name");
  w.string(display_name);
  w.key("platform");
  w.string("windows");
  w.end_object();
  return body;
}

// The provisioned state: the exchange's identity, the kept pairing password, nothing else.
ServiceState provisioned_state(const std::string& base_url, const conductor_client::ExchangeResp& resp,
                               std::optional<std::string> pairing_password) {
  ServiceState s;
  s.conductor_url = base_url;
  s.device_credential = resp.credential;
  s.pairing_password = std::move(pairing_password);
  s.device_id = resp.device.id;
  s.device_public_id = resp.device.public_id;
  s.device_public_id_raw = resp.device.public_id_raw;
  s.organization_id = resp.organization.id;
  s.organization_name = resp.organization.name;
  s.organization_logo_url = resp.organization.logo_url;
  s.deployment_id = resp.deployment.id;
  s.deployment_name = resp.deployment.name;
  s.deployment_logo_url = resp.deployment.logo_url;
  s.decommissioned = false;
  return s;
}

}  // namespace

std::optional<InstallIdentity> read_install_identity(const platform::Registry& registry) {
  std::optional<platform::RegKey> key;
  try {
    key = registry.open_key(kInstallKey);
  } catch (const std::exception& e) {
    BV_LOG_INFO(kBootstrapLogTarget, "no HKLM\\Software\\Brimvale\\Install — service will idle until manually provisioned",
                log::error_field("error", e));
    return std::nullopt;
  }
  std::optional<std::string> token = text_value(*key, "InstallToken");
  if (!token) return std::nullopt;
  const std::string url = text_value(*key, "ConductorUrl").value_or("");
  if (is_blank(*token)) {
    BV_LOG_INFO(kBootstrapLogTarget, "registry install identity has no install_token (generic MSI); skipping bootstrap");
    return std::nullopt;
  }
  log::add_secret(*token);
  InstallIdentity identity;
  identity.install_token = std::move(*token);
  if (is_blank(url)) {
    BV_LOG_INFO(kBootstrapLogTarget, "registry has install_token but no ConductorUrl; using compile-time default",
                log::field("default_url", kDefaultConductorUrl));
    identity.conductor_url = std::string(kDefaultConductorUrl);
  } else {
    identity.conductor_url = without_trailing_slashes(url);
  }
  return identity;
}

bool read_insecure_mode(const platform::Registry& registry) {
  try {
    auto v = registry.get_value(kInstallKey, "InsecureMode");
    if (!v || v->text() == nullptr) return false;
    std::string text = *v->text();
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text == "1";
  } catch (const std::exception&) {
    return false;
  }
}

boost::asio::awaitable<ExchangeResult> install_exchange(runtime::BlockingPool& pool, const platform::Host& host,
                                                        StateFile& state, std::string conductor_url,
                                                        std::string install_token, ExchangeOptions options) {
  // A conductor that echoes the request would put the token into a logged error.
  log::add_secret(install_token);
  const std::string base_url = without_trailing_slashes(conductor_url);
  const std::string fingerprint = machine_fingerprint(host.machine_guid_source(), host.environment());
  const std::string display_name = exchange_display_name(read_computer_name(), host.environment());

  if (auto failure = conductor_client::http_layer_failure()) {
    throw Error("build HTTP client for the install exchange", std::make_exception_ptr(Error(*failure)));
  }
  conductor_client::HttpRequest request;
  request.url = base_url + std::string(kInstallExchangePath);
  request.headers.emplace_back("Content-Type: application/json");
  request.body = exchange_body(install_token, fingerprint, display_name);
  request.carries_secret = true;  // the install token is the credential here
  request.allow_insecure = options.insecure_mode ? *options.insecure_mode : read_insecure_mode(host.registry());
  const std::string url = request.url;
  conductor_client::HttpOptions http_options{options.total_timeout, options.ca_file};

  conductor_client::HttpReply reply = co_await conductor_client::post(pool, std::move(request), std::move(http_options));

  if (reply.status == 0) {
    throw Error(fmt::format("install exchange POST {}", url),
                std::make_exception_ptr(Error(reply.failure.value_or("no reply"))));
  }
  if (!reply.is_success()) {
    const std::string body = reply.failure ? std::string() : to_valid_utf8(reply.body);
    throw Error(fmt::format("install exchange returned {}: {}", conductor_client::status_text(reply.status), body));
  }
  // A success whose body did not come whole is a failed exchange, never an empty success.
  if (reply.failure) {
    throw Error("parse install exchange response", std::make_exception_ptr(Error(*reply.failure)));
  }
  const auto resp = with_context("parse install exchange response",
                                 [&] { return json::from_json<conductor_client::ExchangeResp>(reply.body); });
  log::add_secret(resp.credential);

  ServiceState saved;
  {
    runtime::AsyncMutex::Guard guard = co_await state.lock().lock();
    std::optional<std::string> pairing_password;
    try {
      pairing_password = state.load().pairing_password;
    } catch (const std::exception&) {
      // Unreadable state: start from the empty one (its pairing password is lost).
    }
    saved = provisioned_state(base_url, resp, std::move(pairing_password));
    with_context("save state after install exchange", [&] { state.save(saved); });
  }
  BV_LOG_INFO(kBootstrapLogTarget, "install-token exchange complete — service is now provisioned",
              log::field("device_id", saved.device_id.value_or("")),
              log::field("org", saved.organization_name.value_or("")),
              log::field("deployment", saved.deployment_name.value_or("")));
  co_return ExchangeResult{resp.device.public_id_raw, resp.organization.name};
}

boost::asio::awaitable<void> run_registry_bootstrap(runtime::BlockingPool& pool, const platform::Host& host,
                                                    StateFile& state_file, ExchangeOptions options) {
  const ServiceState state = with_context("load state", [&] { return state_file.load(); });
  if (state.device_credential) {
    BV_LOG_INFO(kBootstrapLogTarget, "state.json already has a device credential; skipping registry bootstrap");
    co_return;
  }
  if (state.decommissioned) {
    BV_LOG_INFO(kBootstrapLogTarget,
                "decommissioned latch set; skipping registry bootstrap (host stays anonymous)");
    co_return;
  }
  std::optional<InstallIdentity> identity = read_install_identity(host.registry());
  if (!identity) co_return;
  BV_LOG_INFO(kBootstrapLogTarget, "registry install identity loaded; exchanging install_token for device credential",
              log::field("conductor_url", log::url_for_log(identity->conductor_url)));
  if (auto failure = co_await runtime::failure_of(install_exchange(
          pool, host, state_file, identity->conductor_url, identity->install_token, std::move(options)))) {
    BV_LOG_WARN(kBootstrapLogTarget, "registry install exchange failed; service will idle until re-bootstrapped",
                log::display("error", log::url_for_log(describe(failure))));
  }
}

}  // namespace brimvale::host_service
