#include "lib/device_http.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "brimvale/base/error.hpp"
#include "brimvale/base/utf8.hpp"
#include "lib/identity.hpp"

namespace brimvale::desk {

namespace asio = boost::asio;
namespace cc = conductor_client;

DeviceRegistration held_device_registration(const DeskContext& context) {
  const Persisted record = context.app_state->snapshot();
  if (!record.device_credential || !record.organization_id || !record.device_id) {
    throw Error("device not provisioned");
  }
  return DeviceRegistration{*record.device_credential, *record.organization_id, *record.device_id,
                            record.deployment_config_id, conductor_url_from_env(record, context.environment)};
}

asio::awaitable<cc::HttpReply> post_device_json(const DeskContext& context, std::string url,
                                                const std::string& credential, std::string body_json,
                                                DeviceRequestSettings settings) {
  // A line break in the credential would end the header and start another one.
  const bool bad_header = std::any_of(credential.begin(), credential.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
  if (bad_header) throw Error("builder error: invalid header value for Authorization");

  cc::HttpRequest request;
  request.method = cc::HttpMethod::Post;
  request.url = std::move(url);
  request.headers.push_back(fmt::format("Authorization: Bearer {}", credential));
  request.headers.emplace_back("Content-Type: application/json");
  request.body = std::move(body_json);
  request.carries_secret = true;
  request.allow_insecure = context.client_options.insecure_mode;
  cc::HttpOptions options;
  options.total_timeout = settings.total_timeout;
  options.ca_file = context.client_options.ca_file;
  options.follow_redirects = false;
  cc::HttpReply reply = co_await cc::post(*context.pool, std::move(request), std::move(options));
  if (reply.status == 0) throw Error(reply.failure.value_or("no reply"));
  co_return reply;
}

std::string refused_reply_text(const cc::HttpReply& reply) {
  return reply.failure ? std::string() : to_valid_utf8(reply.body);
}

}  // namespace brimvale::desk
