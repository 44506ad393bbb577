#include "device_cred/registration.hpp"

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"
#include "fingerprint/fingerprint.hpp"
#include "lib/identity.hpp"
#include "lib/persisted_file.hpp"

namespace brimvale::desk {

namespace cc = conductor_client;

std::string host_display_name_from_env(const platform::Environment& env) {
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    if (auto value = env.raw(name); value && is_valid_utf8(*value)) return *value;
  }
  return std::string(kDefaultHostDisplayName);
}

std::optional<std::string> clear_device_credential(AppState& state) {
  state.update([](Persisted& p) {
    p.device_credential.reset();
    p.device_id.reset();
    p.public_id_raw.reset();
    p.organization_id.reset();
    p.device_credential_user_id.reset();
  });
  return save_persisted(state);
}

boost::asio::awaitable<std::optional<std::string>> register_device(const DeskContext& context) {
  AppState& state = *context.app_state;
  const std::optional<std::string> token = state.auth_token();
  if (!token) co_return std::string("not logged in");
  const std::optional<Uuid> user_id = state.user_id();
  if (!user_id) co_return std::string("no user_id in persisted state");

  std::optional<cc::ConductorClient> client;
  try {
    client.emplace(desk_conductor_client(context, current_conductor_url(state)));
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }

  const Persisted held = state.snapshot();
  if (held.device_credential) {
    if (held.device_credential_user_id != user_id) {
      // Issued for another user who signed in before on this machine: never used for this one.
      BV_LOG_INFO(kDeviceCredLogTarget, "stored device credential belongs to a different user; re-registering");
      if (auto failure = clear_device_credential(state)) co_return failure;
    } else if (held.organization_name && !held.organization_name->empty() && held.device_id) {
      co_return std::nullopt;
    } else if (held.device_id) {
      BV_LOG_INFO(kDeviceCredLogTarget,
                  "device registered but state.json is missing organization_name; re-calling register_device to "
                  "backfill (v66 self-heal)");
    } else {
      BV_LOG_INFO(kDeviceCredLogTarget, "held device credential has no device id; dropping it and registering anew");
      if (auto failure = clear_device_credential(state)) co_return failure;
    }
  }

  std::optional<cc::RegisterDeviceResp> reply;
  try {
    const cc::UserView user = co_await client->me(*token);
    if (!user.default_org_id) co_return std::string("conductor did not surface a default_org_id");

    const std::string fingerprint_if_needed =
        state.snapshot().machine_fingerprint ? std::string() : desk_machine_fingerprint(context.machine_guid);
    const std::string name_if_needed = host_display_name_from_env(context.environment);
    cc::RegisterDeviceReq request = state.update([&](Persisted& p) {
      if (!p.machine_fingerprint) p.machine_fingerprint = fingerprint_if_needed;
      if (!p.host_display_name) p.host_display_name = name_if_needed;
      return cc::RegisterDeviceReq{*p.machine_fingerprint, *p.host_display_name, std::string("windows")};
    });

    const std::string path = fmt::format(fmt::runtime(cc::kOrgDevicesPathTemplate), user.default_org_id->to_string());
    const cc::HttpReply http = co_await client->send_json(path, *token, json::to_json(request));
    reply = cc::decode_reply<cc::RegisterDeviceResp>(http);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }

  state.update([&](Persisted& p) {
    p.device_id = reply->device.id;
    p.device_credential = reply->credential;
    p.device_credential_user_id = user_id;
    p.public_id_raw = reply->device.public_id_raw;
    p.organization_id = reply->device.organization_id;
    p.host_display_name = reply->device.display_name;
    if (reply->organization) {
      p.organization_name = reply->organization->name;
      p.organization_logo_url = reply->organization->logo_url;
    }
  });
  co_return save_persisted(state);
}

boost::asio::awaitable<std::vector<cc::DeviceView>> list_my_devices(const DeskContext& context) {
  const std::optional<std::string> token = context.app_state->auth_token();
  if (!token) throw Error("not logged in");
  const cc::ConductorClient client = desk_conductor_client(context, current_conductor_url(*context.app_state));
  const cc::UserView user = co_await client.me(*token);
  if (!user.default_org_id) co_return std::vector<cc::DeviceView>{};
  const std::string path = fmt::format(fmt::runtime(cc::kOrgDevicesPathTemplate), user.default_org_id->to_string());
  const cc::HttpReply reply = co_await client.get(path, *token);
  co_return cc::decode_reply<std::vector<cc::DeviceView>>(reply);
}

}  // namespace brimvale::desk
