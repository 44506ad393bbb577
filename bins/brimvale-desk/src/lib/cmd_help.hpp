#pragma once
// The help button of an organisation-managed host: a support request for this machine, filed
// with the conductor under the device credential. A task command; nothing is stored or logged.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/json/codec.hpp"
#include "lib/desk_context.hpp"
#include "lib/device_http.hpp"

namespace brimvale::desk {

// The argument `req` of device_request_help.
struct RequestHelpReq {
  std::optional<std::string> message;
};

// POSTs {"deployment_config_id": <held id or null>, "message": <req's or null>} to
// {env URL}/api/v1/orgs/{org}/devices/{device}/support-request with the device credential and
// answers the reply body's JSON value (re-written compactly). Throws Error "device not
// provisioned" (nothing sent), the HTTP layer's text, "support request failed ({status}):
// {body}", or "reply body is not JSON: {}" for a 2xx body that is not one JSON value.
boost::asio::awaitable<std::string> device_request_help(DeskContext context, RequestHelpReq req,
                                                        DeviceRequestSettings settings = {});

}  // namespace brimvale::desk

namespace brimvale::json {
template <>
struct Record<desk::RequestHelpReq> {
  using T = desk::RequestHelpReq;
  static constexpr std::string_view name = "RequestHelpReq";
  static constexpr auto fields = std::tuple{field("message", &T::message)};
};
}  // namespace brimvale::json
