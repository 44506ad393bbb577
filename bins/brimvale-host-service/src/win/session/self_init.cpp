#include "win/session/self_init.hpp"

#include <cctype>
#include <exception>
#include <mutex>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/base/uuid.hpp"
#include "brimvale/conductor_client/client.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"
#include "brimvale/host_engine/password.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "win/session/code_session_hub.hpp"

namespace brimvale::host_service::win::session {
namespace {

// An optional text as a recorded debug value: Some("text") or None.
log::Field self_init_optional_field(std::string_view name, const std::optional<std::string>& text) {
  return {name, text ? "Some(" + log::quote_debug(*text) + ")" : std::string("None")};
}

// The generated password into state.json, under the file's lock and over the file as it is
// now, so that a change another task saved since our load is kept.
boost::asio::awaitable<void> self_init_store_password(StateFile& state, std::string password) {
  co_await state.update([&](ServiceState& s) { s.pairing_password = password; });
}

}  // namespace

bool is_blank_password(const std::optional<std::string>& password) {
  return !password || conductor_client::is_blank(*password);
}

std::optional<std::string> desired_code_from_public_id(const std::optional<std::string>& public_id_raw) {
  if (!public_id_raw) return std::nullopt;
  std::string digits;
  for (const char c : *public_id_raw) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() != proto::kSessionCodeLength) return std::nullopt;
  return digits;
}

std::optional<Uuid> stored_device_id(const ServiceState& state) {
  if (!state.device_id) return std::nullopt;
  try {
    return Uuid::parse(*state.device_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// The request self-init builds from the conductor's answer.
CodeSessionRequest self_init_request(const conductor_client::RelayConnectResp& resp, std::string password,
                                     std::optional<std::string> desired_code, std::optional<Uuid> owner_device_id) {
  CodeSessionRequest request;
  request.relay_addr = resp.relay_addr;
  request.password = std::move(password);
  request.desired_code = std::move(desired_code);
  request.owner_device_id = owner_device_id;
  if (resp.relay) request.relay_tls_fingerprint = resp.relay->tls_fingerprint;
  request.code_mode_access = resp.code_mode_access;
  request.blackout_window_classes = resp.blackout_window_classes;
  request.blackout_title_patterns = resp.blackout_title_patterns;
  request.rotate_password_on_disconnect = resp.rotate_password_on_disconnect;
  request.rotate_code_on_disconnect = resp.rotate_code_on_disconnect;
  request.lock_host_on_disconnect = resp.lock_host_on_disconnect;
  request.remove_remote_wallpaper = resp.remove_remote_wallpaper;
  request.show_remote_cursor = resp.show_remote_cursor;
  request.allow_input_blocking = resp.allow_input_blocking;
  request.allow_audio = resp.allow_audio;
  request.allow_blackout = resp.allow_blackout;
  request.allow_clipboard = resp.allow_clipboard;
  request.allow_file_transfer = resp.allow_file_transfer;
  request.restrict_file_transfer_to_home = resp.restrict_file_transfer_to_home;
  request.multi_viewer = resp.multi_viewer;
  return request;
}

// The stored pairing password, or a generated one stored for the next runs (only a missing or
// blank one is replaced).
boost::asio::awaitable<std::string> self_init_password(StateFile& state_file, const ServiceState& state) {
  if (!is_blank_password(state.pairing_password)) co_return *state.pairing_password;
  std::string password = host_engine::generate_password();
  if (auto failure = co_await runtime::failure_of(self_init_store_password(state_file, password))) {
    BV_LOG_WARN(kSessionLogTarget, "self-init: failed to persist generated pairing password",
                log::error_field("error", failure));
  } else {
    BV_LOG_INFO(kSessionLogTarget, "self-init: generated + persisted initial pairing password (stable hereafter)");
  }
  co_return password;
}

}  // namespace

boost::asio::awaitable<std::optional<CodeSessionRequest>> try_self_init(ConductorAccess access,
                                                                        AppliedPolicyHash applied_policy_hash) {
  ServiceState state;
  try {
    state = access.state->load();
  } catch (const std::exception& e) {
    BV_LOG_WARN(kSessionLogTarget, "self-init: ServiceState::load failed; skipping", log::error_field("error", e));
    co_return std::nullopt;
  }
  // An anonymous host builds nothing: it waits for the desk app.
  if (!state.device_credential) co_return std::nullopt;

  std::optional<conductor_client::ConductorClient> client;
  try {
    conductor_client::ClientOptions options;
    options.insecure_mode = access.insecure_mode;
    client.emplace(conductor_client::ConductorClient::create(default_conductor_url(state.conductor_url),
                                                             *access.pool, options));
  } catch (const std::exception& e) {
    BV_LOG_WARN(kSessionLogTarget, "self-init: conductor client init failed", log::error_field("error", e));
    co_return std::nullopt;
  }

  const runtime::Attempt<conductor_client::RelayConnectResp> assigned =
      co_await runtime::attempt(client->device_relay_connect(*state.device_credential, std::nullopt));
  if (!assigned) {
    BV_LOG_WARN(kSessionLogTarget, "self-init: device_relay_connect failed; will retry",
                log::error_field("error", assigned.error));
    co_return std::nullopt;
  }
  const conductor_client::RelayConnectResp& resp = *assigned.value;

  std::string password = co_await self_init_password(*access.state, state);
  std::optional<std::string> desired_code = desired_code_from_public_id(state.device_public_id_raw);
  const std::optional<Uuid> owner_device_id = stored_device_id(state);

  if (applied_policy_hash) {
    std::lock_guard lock(applied_policy_hash->mutex);
    applied_policy_hash->value = resp.policy_hash;
  }

  BV_LOG_INFO(kSessionLogTarget, "self-init: building CodeSessionRequest (brimvale-desk not present)",
              log::field("relay", resp.relay_addr), self_init_optional_field("policy_name", resp.policy_name),
              self_init_optional_field("policy_hash", resp.policy_hash),
              log::field("has_desired_code", desired_code.has_value()),
              log::field("has_owner_device_id", owner_device_id.has_value()));
  co_return self_init_request(resp, std::move(password), std::move(desired_code), owner_device_id);
}

}  // namespace brimvale::host_service::win::session
