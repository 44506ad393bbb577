#include "brimvale/conductor_client/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "brimvale/base/uuid.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"
#include "brimvale/runtime/blocking_pool.hpp"

namespace brimvale::conductor_client {
namespace {

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The reply of a multipart call: any 2xx is success and its body does not matter.
void check_success(const HttpReply& reply) {
  if (reply.is_success()) return;
  if (reply.status == 0) throw ConductorError::transport(reply.failure.value_or("no reply"));
  // A body that could not be read whole counts as empty.
  const std::string text = reply.failure ? std::string() : to_valid_utf8(reply.body);
  throw ConductorError::status(reply.status, error_message_of(text));
}

}  // namespace

std::string new_multipart_boundary() {
  return fmt::format("{}{}", kMultipartBoundaryPrefix, Uuid::new_v4().to_simple());
}

std::string multipart_body(std::string_view boundary, std::string_view part_name, std::string_view content_type,
                           const std::optional<std::string>& file_name, std::string_view data) {
  std::string body;
  body.reserve(data.size() + 256);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"").append(part_name).append("\"");
  if (file_name) body.append("; filename=\"").append(*file_name).append("\"");
  body.append("\r\n");
  body.append("Content-Type: ").append(content_type).append("\r\n\r\n");
  body.append(data);
  body.append("\r\n--").append(boundary).append("--\r\n");
  return body;
}

ConductorClient ConductorClient::create(std::string_view base_url, runtime::BlockingPool& pool,
                                        ClientOptions options) {
  if (auto failure = http_layer_failure()) throw ConductorError::transport(*failure);
  if (options.client_class) {
    const bool valid = std::all_of(options.client_class->begin(), options.client_class->end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 32 && u != 127);
    });
    if (!valid) throw ConductorError::decode("invalid client class: failed to parse header value");
  }
  return ConductorClient(without_trailing_slashes(base_url), pool, std::move(options));
}

HttpRequest ConductorClient::request_for(std::string_view path, const std::optional<std::string>& credential) const {
  HttpRequest request;
  request.url = base_url_ + std::string(path);
  if (credential) {
    // A line break in the value would end the header and start another one.
    const bool bad = std::any_of(credential->begin(), credential->end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && u != '\t') || u == 0x7f;
    });
    if (bad) throw ConductorError::transport("builder error: invalid header value for Authorization");
    request.headers.push_back(fmt::format("Authorization: Bearer {}", *credential));
    request.carries_secret = true;
  }
  if (options_.client_class) request.headers.push_back(fmt::format("X-GF-Client-Class: {}", *options_.client_class));
  request.allow_insecure = options_.insecure_mode;
  return request;
}

boost::asio::awaitable<HttpReply> ConductorClient::get(std::string path, std::optional<std::string> credential) const {
  HttpRequest request = request_for(path, credential);
  request.method = HttpMethod::Get;
  HttpOptions http_options{options_.total_timeout, options_.ca_file};
  HttpReply reply = co_await post(*pool_, std::move(request), std::move(http_options));
  if (reply.status == 0) throw ConductorError::transport(reply.failure.value_or("no reply"));
  co_return reply;
}

boost::asio::awaitable<HttpReply> ConductorClient::post_empty(std::string path,
                                                               std::optional<std::string> credential) const {
  HttpRequest request = request_for(path, credential);
  request.headers.emplace_back("Content-Type:");  // no body, so no type (libcurl would add a form type)
  HttpOptions http_options{options_.total_timeout, options_.ca_file};
  HttpReply reply = co_await post(*pool_, std::move(request), std::move(http_options));
  if (reply.status == 0) throw ConductorError::transport(reply.failure.value_or("no reply"));
  co_return reply;
}

boost::asio::awaitable<UserView> ConductorClient::me(std::string user_token) const {
  HttpReply reply = co_await get(std::string(kMePath), std::move(user_token));
  UserView user = decode_reply<UserView>(reply);
  co_return user;
}

void expect_success(const HttpReply& reply) {
  if (reply.is_success()) return;
  const std::string text = reply.failure ? std::string() : to_valid_utf8(reply.body);
  throw ConductorError::status(reply.status, error_message_of(text));
}

boost::asio::awaitable<HttpReply> ConductorClient::send_json(std::string path, std::optional<std::string> credential,
                                                              std::string body_json, bool body_is_secret) const {
  HttpRequest request = request_for(path, credential);
  request.carries_secret = request.carries_secret || body_is_secret;
  request.headers.emplace_back("Content-Type: application/json");
  request.body = std::move(body_json);
  HttpOptions http_options{options_.total_timeout, options_.ca_file};
  HttpReply reply = co_await post(*pool_, std::move(request), std::move(http_options));
  if (reply.status == 0) throw ConductorError::transport(reply.failure.value_or("no reply"));
  co_return reply;
}

boost::asio::awaitable<RelayConnectResp> ConductorClient::device_relay_connect(
    std::string credential, std::optional<std::string> region_hint) const {
  std::string body = "{\"region_hint\":";
  if (region_hint) {
    json::append_json(body, *region_hint);
  } else {
    body += "null";
  }
  body += '}';
  std::string path(kRelayConnectPath);
  HttpReply reply = co_await send_json(std::move(path), std::move(credential), std::move(body));
  RelayConnectResp resp = decode_json_response<RelayConnectResp>(reply);
  co_return resp;
}

boost::asio::awaitable<RelayPickResp> ConductorClient::pick_public_relay() const {
  HttpReply reply = co_await get(std::string(kRelayPickPath), std::nullopt);
  RelayPickResp resp = decode_json_response<RelayPickResp>(reply);
  co_return resp;
}

boost::asio::awaitable<DeviceHeartbeatResp> ConductorClient::device_heartbeat(std::string credential,
                                                                             std::string body_json) const {
  std::string path(kHeartbeatPath);
  HttpReply reply = co_await send_json(std::move(path), std::move(credential), std::move(body_json));
  if (reply.failure && !reply.is_success()) throw ConductorError::status(reply.status, std::string());
  // A 2xx reply cut short is a failed exchange, not an empty answer: the failure stays Transport.
  DeviceHeartbeatResp resp{};
  if (reply.failure || !reply.is_success() || !is_blank(to_valid_utf8(reply.body))) {
    resp = decode_json_response<DeviceHeartbeatResp>(reply);
  }
  co_return resp;
}

boost::asio::awaitable<void> ConductorClient::post_multipart(std::string path, std::string credential,
                                                             std::string part_name, std::string content_type,
                                                             std::optional<std::string> file_name,
                                                             std::string data) const {
  const std::string boundary = new_multipart_boundary();
  HttpRequest request = request_for(path, credential);
  request.headers.push_back(fmt::format("Content-Type: multipart/form-data; boundary={}", boundary));
  request.body = multipart_body(boundary, part_name, content_type, file_name, data);
  data.clear();
  data.shrink_to_fit();
  HttpOptions http_options{options_.total_timeout, options_.ca_file};
  HttpReply reply = co_await post(*pool_, std::move(request), std::move(http_options));
  check_success(reply);
}

boost::asio::awaitable<void> ConductorClient::upload_diagnostics_bundle(std::string credential,
                                                                        std::string request_id,
                                                                        std::string bundle) const {
  std::string path = fmt::format(fmt::runtime(kDiagnosticsPathTemplate), request_id);
  std::string part_name = "bundle";
  std::string content_type = "application/zip";
  std::optional<std::string> file_name = "bundle.zip";
  co_await post_multipart(std::move(path), std::move(credential), std::move(part_name), std::move(content_type),
                          std::move(file_name), std::move(bundle));
}

boost::asio::awaitable<void> ConductorClient::report_diagnostics_error(std::string credential,
                                                                       std::string request_id,
                                                                       std::string message) const {
  std::string path = fmt::format(fmt::runtime(kDiagnosticsPathTemplate), request_id);
  std::string part_name = "error";
  std::string content_type = "text/plain; charset=utf-8";
  std::optional<std::string> file_name;
  co_await post_multipart(std::move(path), std::move(credential), std::move(part_name), std::move(content_type),
                          std::move(file_name), std::move(message));
}

}  // namespace brimvale::conductor_client
