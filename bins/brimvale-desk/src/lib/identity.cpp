#include "lib/identity.hpp"

#include <fmt/format.h>

#include "brimvale/base/json.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/conductor_client/client.hpp"

namespace brimvale::json {
template <>
struct Record<desk::DeviceStateView> {
  using T = desk::DeviceStateView;
  static constexpr std::string_view name = "DeviceStateView";
  static constexpr auto fields = std::tuple{
      field("provisioned", &T::provisioned),
      field("configured", &T::configured),
      field("device_id", &T::device_id),
      field("public_id_raw", &T::public_id_raw),
      field("public_id", &T::public_id),
      field("display_name", &T::display_name),
      field("organization_id", &T::organization_id),
      field("organization_name", &T::organization_name),
      field("organization_logo_url", &T::organization_logo_url),
      field("deployment_config_id", &T::deployment_config_id),
      field("deployment_config_name", &T::deployment_config_name),
      field("deployment_logo_url", &T::deployment_logo_url),
  };
};
}  // namespace brimvale::json

namespace brimvale::desk {
namespace {

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

bool char_boundary(std::string_view text, std::size_t offset) {
  return offset >= text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace

std::string current_conductor_url(const AppState& state) {
  const Persisted record = state.snapshot();
  return record.conductor_url ? *record.conductor_url : std::string(conductor_client::kDefaultConductorUrl);
}

std::string conductor_url_from_env(const Persisted& record, const platform::Environment& env) {
  if (auto value = env.raw(kConductorUrlEnvVar); value && !value->empty() && is_valid_utf8(*value)) {
    return without_trailing_slashes(*value);
  }
  if (record.conductor_url) return without_trailing_slashes(*record.conductor_url);
  return std::string(conductor_client::kDefaultConductorUrl);
}

std::string format_public_id(std::string_view raw) {
  if (raw.size() != 9 || !char_boundary(raw, 3) || !char_boundary(raw, 6)) return std::string(raw);
  return fmt::format("{} {} {}", raw.substr(0, 3), raw.substr(3, 3), raw.substr(6, 3));
}

DeviceStateView device_state_view(const Persisted& r) {
  DeviceStateView view;
  view.provisioned = r.device_id.has_value() && r.device_credential.has_value();
  view.configured = view.provisioned && r.deployment_config_id.has_value();
  view.device_id = r.device_id;
  view.public_id_raw = r.public_id_raw;
  if (r.public_id_raw) view.public_id = format_public_id(*r.public_id_raw);
  view.display_name = r.host_display_name;
  view.organization_id = r.organization_id;
  view.organization_name = r.organization_name;
  view.organization_logo_url = r.organization_logo_url;
  view.deployment_config_id = r.deployment_config_id;
  view.deployment_config_name = r.deployment_config_name;
  view.deployment_logo_url = r.deployment_logo_url;
  return view;
}

std::string device_state_view_json(const DeviceStateView& view) { return json::to_json(view); }

}  // namespace brimvale::desk
