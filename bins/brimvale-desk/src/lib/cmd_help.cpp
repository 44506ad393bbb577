#include "lib/cmd_help.hpp"

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/conductor_client/conductor_error.hpp"

namespace brimvale::desk {
namespace {

// "{}": the base URL, the organisation id, the device id.
constexpr std::string_view kSupportRequestUrlTemplate = "{}/api/v1/orgs/{}/devices/{}/support-request";

struct SupportRequestBody {
  std::optional<Uuid> deployment_config_id;
  std::optional<std::string> message;
};

}  // namespace
}  // namespace brimvale::desk

namespace brimvale::json {
template <>
struct Record<desk::SupportRequestBody> {
  using T = desk::SupportRequestBody;
  static constexpr std::string_view name = "SupportRequestBody";
  static constexpr auto fields =
      std::tuple{field("deployment_config_id", &T::deployment_config_id), field("message", &T::message)};
};
}  // namespace brimvale::json

namespace brimvale::desk {

namespace asio = boost::asio;
namespace cc = conductor_client;

asio::awaitable<std::string> device_request_help(DeskContext context, RequestHelpReq req,
                                                 DeviceRequestSettings settings) {
  const DeviceRegistration device = held_device_registration(context);
  std::string url = fmt::format(fmt::runtime(kSupportRequestUrlTemplate), device.base_url,
                                device.organization_id.to_string(), device.device_id.to_string());
  std::string body = json::to_json(SupportRequestBody{device.deployment_config_id, std::move(req.message)});
  const cc::HttpReply reply =
      co_await post_device_json(context, std::move(url), device.credential, std::move(body), settings);
  if (!reply.is_success()) {
    throw Error(
        fmt::format("support request failed ({}): {}", cc::status_text(reply.status), refused_reply_text(reply)));
  }
  if (reply.failure) throw Error(*reply.failure);
  json::Content value;
  try {
    value = json::from_json<json::Content>(reply.body);
  } catch (const std::exception& e) {
    throw Error("reply body is not JSON: " + describe(e));
  }
  co_return json::to_json(value);
}

}  // namespace brimvale::desk
