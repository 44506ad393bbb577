#include "lib/cmd_device.hpp"

#include <variant>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "device_cred/registration.hpp"
#include "lib/identity.hpp"
#include "lib/persisted_file.hpp"
#include "service_code/ui_request.hpp"
#include "service_link/link_codec.hpp"

namespace brimvale::desk {
namespace {

struct AuthStateView {
  bool logged_in = false;
  std::optional<std::string> email;
  std::string conductor_url;
  bool has_machine_credential = false;
};

}  // namespace
}  // namespace brimvale::desk

namespace brimvale::json {
template <>
struct Record<desk::AuthStateView> {
  using T = desk::AuthStateView;
  static constexpr std::string_view name = "AuthStateView";
  static constexpr auto fields =
      std::tuple{field("logged_in", &T::logged_in), field("email", &T::email),
                 field("conductor_url", &T::conductor_url), field("has_machine_credential", &T::has_machine_credential)};
};
}  // namespace brimvale::json

namespace brimvale::desk {

namespace asio = boost::asio;

namespace {

// The service's answer fills what the desk's own record lacks; `configured` is the service's.
void merge_service_config(DeviceStateView& view, const proto::ui_event::Config& config) {
  view.configured = config.has_credential;
  if (!config.has_credential) return;
  view.provisioned = true;
  if (!view.public_id_raw && config.device_public_id_raw) {
    view.public_id_raw = config.device_public_id_raw;
    view.public_id = format_public_id(*config.device_public_id_raw);
  }
  if (!view.organization_name) view.organization_name = config.organization_name;
  if (!view.organization_logo_url) view.organization_logo_url = config.organization_logo_url;
  if (!view.deployment_logo_url) view.deployment_logo_url = config.deployment_logo_url;
}

}  // namespace

asio::awaitable<std::string> device_state(DeskContext context) {
  DeviceStateView view = device_state_view(context.app_state->snapshot());
  auto answer = co_await runtime::attempt(ui_request(context.ui_pipe, proto::UiBound(proto::ui_bound::QueryConfig{})));
  // Without the service's view the desk's own record is the answer; the page asks again later.
  if (answer) {
    if (const auto* config = std::get_if<proto::ui_event::Config>(&*answer.value)) merge_service_config(view, *config);
  }
  co_return device_state_view_json(view);
}

std::string auth_state(const DeskContext& context) {
  AuthStateView view;
  view.conductor_url = current_conductor_url(*context.app_state);
  const Persisted record = context.app_state->snapshot();
  view.logged_in = record.auth_token.has_value();
  view.email = record.user_email;
  view.has_machine_credential = record.device_credential.has_value();
  return json::to_json(view);
}

asio::awaitable<std::string> provision_device(DeskContext context, ProvisionReq req) {
  proto::ui_bound::ProvisionWithToken request;
  request.install_token = std::move(req.install_token);
  request.conductor_url = conductor_url_from_env(context.app_state->snapshot(), context.environment);
  auto answer = co_await runtime::attempt(ui_request(context.ui_pipe, proto::UiBound(std::move(request))));
  if (!answer) throw Error("could not reach brimvale-host-service to provision: " + describe(answer.error));
  const auto* result = std::get_if<proto::ui_event::ProvisionResult>(&*answer.value);
  if (result == nullptr) {
    throw Error("unexpected brimvale-host-service reply to ProvisionWithToken: " + ui_event_debug_text(*answer.value));
  }
  if (!result->ok) throw Error(result->error.value_or("provisioning failed"));
  // The binding is the service's: the desk keeps nothing of it, the page keeps this answer.
  DeviceStateView view;
  view.provisioned = true;
  view.configured = true;
  view.public_id_raw = result->device_public_id_raw;
  if (view.public_id_raw) view.public_id = format_public_id(*view.public_id_raw);
  view.organization_name = result->organization_name;
  co_return device_state_view_json(view);
}

asio::awaitable<std::string> clear_device(DeskContext context, ServiceExchangeSettings settings) {
  auto answer = co_await runtime::attempt(ui_request_within(
      context.ui_pipe, proto::UiBound(proto::ui_bound::ClearProvisioning{}), "ClearProvisioning", settings.reply_timeout));
  if (!answer) {
    BV_LOG_WARN(kDeviceCredLogTarget, "clear_device: could not reach service/daemon to deprovision",
                log::error_field("error", answer.error));
  }
  // The desk forgets its registration even when the service could not be told.
  context.app_state->update([](Persisted& p) {
    p.device_credential.reset();
    p.device_credential_user_id.reset();
    p.device_id.reset();
    p.public_id_raw.reset();
    p.organization_id.reset();
    p.organization_name.reset();
    p.organization_logo_url.reset();
    p.deployment_config_id.reset();
    p.deployment_config_name.reset();
    p.deployment_logo_url.reset();
  });
  if (auto failure = save_persisted(*context.app_state)) throw Error(*failure);
  co_return std::string("null");
}

}  // namespace brimvale::desk
