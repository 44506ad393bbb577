#include "lib/cmd_start_session.hpp"

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "device_cred/registration.hpp"
#include "lib/identity.hpp"
#include "service_code/ui_request.hpp"

namespace brimvale::desk {

namespace cc = conductor_client;
namespace asio = boost::asio;

namespace {

// The first line's `args`: the mode and, for an anonymous start, the code as the page sent
// it; never the password.
std::string start_args_log_text(const StartSessionArgs& args) {
  return std::visit(Overloaded{[](const start_session_args::Ticket&) { return std::string("Ticket"); },
                               [](const start_session_args::Anonymous& a) {
                                 return fmt::format("Anonymous {{ desired_code: {} }}", proto::debug_form(a.desired_code));
                               }},
                    static_cast<const StartSessionArgs::variant&>(args));
}

asio::awaitable<void> start_anonymous(const DeskContext& context, const start_session_args::Anonymous& args) {
  std::optional<cc::RelayPickResp> pick;
  std::string inner_failure;
  try {
    std::optional<cc::ConductorClient> client;
    try {
      client.emplace(desk_conductor_client(context, current_conductor_url(*context.app_state)));
    } catch (const std::exception& e) {
      throw Error("conductor client: " + describe(e));
    }
    try {
      pick = co_await client->pick_public_relay();
    } catch (const std::exception& e) {
      throw Error("relay pick: " + describe(e));
    }
  } catch (const std::exception& e) {
    inner_failure = e.what();
  }
  if (!pick) {
    BV_LOG_WARN(kDeskLibLogTarget, "relay-pick failed; cannot delegate to brimvale-host-service",
                log::display("error", inner_failure));
    throw Error("relay pick failed: " + inner_failure);
  }

  std::string delegation_failure;
  try {
    co_await delegate_code_session(context.ui_pipe, anonymous_session_request(*pick, args));
    BV_LOG_INFO(kDeskLibLogTarget, "anonymous session delegated to brimvale-host-service");
    co_return;
  } catch (const std::exception& e) {
    delegation_failure = describe(e);
  }
  BV_LOG_WARN(kDeskLibLogTarget, "brimvale-host-service delegation unavailable (anonymous)",
              log::display("error", delegation_failure));
  throw Error("brimvale-host-service unavailable: " + delegation_failure);
}

// A device credential, or a signed-in user whose machine is registered on the spot.
asio::awaitable<void> ensure_ticket_provisioned(const DeskContext& context) {
  const Persisted held = context.app_state->snapshot();
  if (held.device_credential) co_return;
  if (!held.auth_token) throw Error(std::string(kNotProvisionedText));
  if (auto failure = co_await register_device(context)) throw Error(*failure);
}

asio::awaitable<void> start_ticket(const DeskContext& context, const start_session_args::Ticket& args) {
  co_await ensure_ticket_provisioned(context);
  AppState& state = *context.app_state;
  const auto [device_id, public_id_raw] =
      state.update([](const Persisted& p) { return std::pair{p.device_id, p.public_id_raw}; });
  if (!device_id) throw Error("ticket mode requires a registered device — re-login via brimvale-desk");
  if (!public_id_raw) throw Error("ticket mode requires device_public_id in state.json — re-login via brimvale-desk");
  const std::string base_url = current_conductor_url(state);
  const std::optional<std::string> credential = state.device_credential();
  if (!credential) throw Error("ticket mode requires a device credential — re-login via brimvale-desk");

  std::optional<cc::RelayConnectResp> connect;
  std::string inner_failure;
  try {
    std::optional<cc::ConductorClient> client;
    try {
      client.emplace(desk_conductor_client(context, base_url));
    } catch (const std::exception& e) {
      throw Error("conductor client: " + describe(e));
    }
    try {
      connect = co_await client->device_relay_connect(*credential, std::nullopt);
    } catch (const std::exception& e) {
      throw Error("device_relay_connect: " + describe(e));
    }
  } catch (const std::exception& e) {
    inner_failure = e.what();
  }
  if (!connect) {
    BV_LOG_WARN(kDeskLibLogTarget, "ticket: device_relay_connect failed", log::display("error", inner_failure));
    throw Error("device_relay_connect: " + inner_failure);
  }

  BV_LOG_INFO(kDeskLibLogTarget, "DIAG relay-connect response policy",
              log::display("policy_id", proto::debug_form(connect->policy_id)),
              log::display("policy_name", proto::debug_form(connect->policy_name)),
              log::display("policy_hash", proto::debug_form(connect->policy_hash)),
              log::display("rotate_password", proto::debug_form(connect->rotate_password_on_disconnect)),
              log::display("rotate_code", proto::debug_form(connect->rotate_code_on_disconnect)),
              log::display("code_mode_access", proto::debug_form(connect->code_mode_access)),
              log::display("remove_remote_wallpaper", proto::debug_form(connect->remove_remote_wallpaper)),
              log::display("show_remote_cursor", proto::debug_form(connect->show_remote_cursor)));

  state.set_rotation_policy(rotation_policy_of(*connect));
  // Read back: a call that stored its flags meanwhile decides what this request carries.
  const RotationPolicy rotation = state.rotation_policy();

  std::string delegation_failure;
  try {
    co_await delegate_code_session(context.ui_pipe,
                                   ticket_session_request(*connect, args.password, *device_id, *public_id_raw, rotation));
    BV_LOG_INFO(kDeskLibLogTarget, "configured (ticket) session delegated to brimvale-host-service");
    co_return;
  } catch (const std::exception& e) {
    delegation_failure = describe(e);
  }
  BV_LOG_WARN(kDeskLibLogTarget,
              "service delegation failed for ticket mode; configured mode requires the service — falling through to "
              "error",
              log::display("error", delegation_failure));
  throw Error("service unavailable: " + delegation_failure);
}

}  // namespace

std::optional<std::string> normalise_desired_code(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  // Bytewise: no byte of a multi-byte UTF-8 character is an ASCII digit, so digits of other
  // scripts drop out whole.
  std::string digits;
  for (const char c : *code) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() != 9) return std::nullopt;
  return digits;
}

proto::ui_bound::StartCodeSession anonymous_session_request(const cc::RelayPickResp& pick,
                                                            const start_session_args::Anonymous& args) {
  proto::ui_bound::StartCodeSession request;
  request.relay_addr = pick.relay_addr;
  request.password = args.password.value_or("");
  request.desired_code = normalise_desired_code(args.desired_code);
  request.relay_tls_fingerprint = pick.relay.tls_fingerprint;
  return request;
}

RotationPolicy rotation_policy_of(const cc::RelayConnectResp& connect) {
  return RotationPolicy{connect.rotate_code_on_disconnect.value_or(false),
                        connect.rotate_password_on_disconnect.value_or(false),
                        connect.lock_host_on_disconnect.value_or(false)};
}

proto::ui_bound::StartCodeSession ticket_session_request(const cc::RelayConnectResp& connect,
                                                         std::optional<std::string> password, const Uuid& device_id,
                                                         std::string public_id_raw, const RotationPolicy& rotation) {
  proto::ui_bound::StartCodeSession request;
  request.relay_addr = connect.relay_addr;
  request.password = password.value_or("");
  request.desired_code = std::move(public_id_raw);
  request.owner_device_id = device_id.to_string();
  if (connect.relay) request.relay_tls_fingerprint = connect.relay->tls_fingerprint;
  request.code_mode_access = connect.code_mode_access;
  request.blackout_window_classes = connect.blackout_window_classes;
  request.blackout_title_patterns = connect.blackout_title_patterns;
  request.rotate_password_on_disconnect = rotation.rotate_password_on_disconnect;
  request.rotate_code_on_disconnect = rotation.rotate_code_on_disconnect;
  request.lock_host_on_disconnect = rotation.lock_host_on_disconnect;
  request.remove_remote_wallpaper = connect.remove_remote_wallpaper;
  request.show_remote_cursor = connect.show_remote_cursor;
  request.allow_input_blocking = connect.allow_input_blocking;
  request.allow_audio = connect.allow_audio;
  request.allow_blackout = connect.allow_blackout;
  request.allow_clipboard = connect.allow_clipboard;
  request.allow_file_transfer = connect.allow_file_transfer;
  request.restrict_file_transfer_to_home = connect.restrict_file_transfer_to_home;
  request.multi_viewer = connect.multi_viewer;
  return request;
}

asio::awaitable<void> start_session(DeskContext context, StartSessionArgs args) {
  BV_LOG_INFO(kDeskLibLogTarget, "DIAG start_session called", log::display("args", start_args_log_text(args)));
  if (const auto* ticket = std::get_if<start_session_args::Ticket>(&args)) {
    co_await start_ticket(context, *ticket);
  } else {
    co_await start_anonymous(context, std::get<start_session_args::Anonymous>(args));
  }
}

}  // namespace brimvale::desk
