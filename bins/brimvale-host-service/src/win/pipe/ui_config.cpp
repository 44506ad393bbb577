#include "win/pipe/ui_config.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brimvale/logging/logging.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "win/pipe/pipe_log.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::host_service::win::pipe {

namespace asio = boost::asio;
using proto::UiEvent;

namespace {

bool is_blank(const std::optional<std::string>& text) { return !text || conductor_client::is_blank(*text); }

void replace_if_present(std::optional<std::string>& stored, const std::optional<std::string>& given) {
  if (given) stored = *given;
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

namespace {
// A plain coroutine (not the lambda itself), so that nothing it uses lives in the callable.
asio::awaitable<ProvisionOutcome> exchange_on(runtime::BlockingPool* pool, const platform::Host* host,
                                              std::shared_ptr<StateFile> state_file, ExchangeOptions options,
                                              std::string conductor_url, std::string install_token) {
  ExchangeResult result = co_await install_exchange(*pool, *host, *state_file, std::move(conductor_url),
                                                    std::move(install_token), options);
  co_return ProvisionOutcome{std::move(result.device_public_id_raw), std::move(result.organization_name)};
}
}  // namespace

InstallExchangeFn make_install_exchange(runtime::BlockingPool& pool, const platform::Host& host,
                                        std::shared_ptr<StateFile> state_file, ExchangeOptions options) {
  return [pool = &pool, host = &host, state_file = std::move(state_file), options](std::string conductor_url,
                                                                                std::string install_token) {
    return exchange_on(pool, host, state_file, options, std::move(conductor_url), std::move(install_token));
  };
}

UiEvent error_status_reply(std::string message) {
  proto::ui_event::CodeSessionStatus status;
  status.status = proto::CodeSessionPhase::Error;
  status.message = std::move(message);
  return UiEvent(std::move(status));
}

namespace {

// Load, change, save; the caller holds the state file's lock. Returns the error reply
// "load failed: {}" or "save failed: {}" (after WARN "<request>: state load failed" or
// "<request>: state save failed") when a step fails, nothing when the change was saved.
std::optional<UiEvent> change_state(StateFile& file, std::string_view request,
                                    const std::function<void(ServiceState&)>& change) {
  ServiceState state;
  try {
    state = file.load();
  } catch (const std::exception& e) {
    BV_LOG_WARN(kLogTarget, fmt::format("{}: state load failed", request), log::error_field("error", e));
    return error_status_reply("load failed: " + describe(e));
  }
  change(state);
  try {
    file.save(state);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kLogTarget, fmt::format("{}: state save failed", request), log::error_field("error", e));
    return error_status_reply("save failed: " + describe(e));
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<UiEvent> set_machine_config(const proto::ui_bound::SetMachineConfig& request,
                                            UiPipeHandles& handles) {
  StateFile& file = *handles.state_file;
  runtime::AsyncMutex::Guard guard = co_await file.lock().lock();
  if (request.device_credential) log::add_secret(*request.device_credential);
  bool cred_changed = false;
  const bool conductor_changed = false;  // the URL is never taken from the desk app
  auto failed = change_state(file, "SetMachineConfig", [&](ServiceState& state) {
    if (request.conductor_url) {
      BV_LOG_WARN(kLogTarget,
                  "SetMachineConfig: conductor_url is deprecated as an input and was ignored; brimvale-host-service "
                  "is the sole authority for this field (state.json + compile-time default)",
                  log::field("ignored_url", log::url_for_log(*request.conductor_url)));
    }
    cred_changed = request.device_credential && state.device_credential != request.device_credential;

    replace_if_present(state.device_credential, request.device_credential);
    replace_if_present(state.device_id, request.device_id);
    replace_if_present(state.device_public_id_raw, request.device_public_id_raw);
    replace_if_present(state.organization_id, request.organization_id);
    replace_if_present(state.organization_name, request.organization_name);
    replace_if_present(state.deployment_id, request.deployment_id);
    replace_if_present(state.deployment_name, request.deployment_name);
  });
  if (failed) co_return std::move(*failed);
  if (cred_changed || conductor_changed) {
    session::bump_cancel_epoch(handles.cancel_epoch);
    BV_LOG_INFO(kLogTarget, "SetMachineConfig: connect-critical change; bumped cancel to re-init",
                log::field("conductor_changed", conductor_changed), log::field("cred_changed", cred_changed));
  } else {
    BV_LOG_INFO(kLogTarget,
                "SetMachineConfig: persisted metadata; no connect-critical change — leaving active session intact");
  }
  co_return UiEvent(proto::ui_event::Pong{});
}

asio::awaitable<UiEvent> query_config(UiPipeHandles& handles) {
  StateFile& file = *handles.state_file;
  ServiceState state;
  try {
    runtime::AsyncMutex::Guard guard = co_await file.lock().lock();
    state = file.load();
  } catch (const std::exception&) {
    co_return UiEvent(proto::ui_event::Config{});
  }
  proto::ui_event::Config config;
  config.conductor_url = default_conductor_url(state.conductor_url);
  config.has_credential = state.device_credential.has_value();
  config.device_public_id_raw = state.device_public_id_raw;
  config.organization_name = state.organization_name;
  config.organization_logo_url = state.organization_logo_url;
  config.deployment_logo_url = state.deployment_logo_url;
  co_return UiEvent(std::move(config));
}

asio::awaitable<UiEvent> rotate_password(const proto::ui_bound::RotatePassword& request, UiPipeHandles& handles) {
  if (conductor_client::is_blank(request.password)) {
    BV_LOG_WARN(kLogTarget, "RotatePassword: blank password refused");
    co_return error_status_reply("password must not be blank");
  }
  log::add_secret(request.password);
  {
    StateFile& file = *handles.state_file;
    runtime::AsyncMutex::Guard guard = co_await file.lock().lock();
    auto failed =
        change_state(file, "RotatePassword", [&](ServiceState& state) { state.pairing_password = request.password; });
    if (failed) co_return std::move(*failed);
  }
  reset_code_session(*handles.code_request, handles.cancel_epoch, *handles.code_state);
  BV_LOG_INFO(kLogTarget, "RotatePassword: persisted new pairing password + bumped cancel; self-init will "
                          "re-register with it");
  co_return UiEvent(proto::ui_event::Pong{});
}

asio::awaitable<UiEvent> provision_with_token(const proto::ui_bound::ProvisionWithToken& request,
                                              UiPipeHandles& handles) {
  log::add_secret(request.install_token);
  std::string conductor;
  if (!is_blank(request.conductor_url)) {
    conductor = trim_trailing_slashes(*request.conductor_url);
  } else {
    std::optional<std::string> stored;
    try {
      runtime::AsyncMutex::Guard guard = co_await handles.state_file->lock().lock();
      stored = handles.state_file->load().conductor_url;
    } catch (const std::exception&) {
      // Not logged: the built-in URL serves.
    }
    conductor = default_conductor_url(stored);
  }
  BV_LOG_INFO(kLogTarget, "ProvisionWithToken: exchanging install_token via service", log::field("conductor", log::url_for_log(conductor)));

  // The exchange takes the state file's lock itself to save the new state.
  auto exchanged = co_await runtime::attempt(handles.install_exchange(conductor, request.install_token));
  if (!exchanged) {
    BV_LOG_WARN(kLogTarget, "ProvisionWithToken: exchange failed",
                log::display("error", log::url_for_log(describe(exchanged.error))));
    proto::ui_event::ProvisionResult result;
    result.ok = false;
    result.error = describe(exchanged.error);
    co_return UiEvent(std::move(result));
  }
  ProvisionOutcome* outcome = &*exchanged.value;
  reset_code_session(*handles.code_request, handles.cancel_epoch, *handles.code_state);
  BV_LOG_INFO(kLogTarget, "ProvisionWithToken: provisioned + bumped cancel to self-init",
              log::display("org", proto::debug_form(outcome->organization_name)));
  proto::ui_event::ProvisionResult result;
  result.ok = true;
  result.device_public_id_raw = std::move(outcome->device_public_id_raw);
  result.organization_name = std::move(outcome->organization_name);
  co_return UiEvent(std::move(result));
}

asio::awaitable<UiEvent> clear_provisioning(UiPipeHandles& handles) {
  std::optional<std::string> failure;
  {
    runtime::AsyncMutex::Guard guard = co_await handles.state_file->lock().lock();
    try {
      handles.state_file->clear();  // logs "state cleared (deprovisioned)" when a file was removed
      BV_LOG_INFO(kLogTarget, "brimvale-desk requested ClearProvisioning; deprovisioned");
    } catch (const std::exception& e) {
      BV_LOG_WARN(kLogTarget, "ClearProvisioning: failed to remove state.json", log::error_field("error", e));
      failure = describe(e);
    }
  }
  reset_code_session(*handles.code_request, handles.cancel_epoch, *handles.code_state);
  if (failure) co_return error_status_reply("clear failed: " + *failure);
  co_return UiEvent(proto::ui_event::Pong{});
}

}  // namespace brimvale::host_service::win::pipe
