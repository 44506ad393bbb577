#pragma once
// The conductor HTTP client of the service and the desk app: the conductor's base URL
// joined with the fixed path of each call, a bearer credential, JSON bodies or one
// multipart part, replies read into the conductor records, every failure a ConductorError.
// It keeps no mutable state and never retries; callers decide when to call and what a
// failure means. Requests run on a blocking pool, so the async runtime never blocks.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/json.hpp"
#include "brimvale/base/text_forms.hpp"
#include "brimvale/conductor_client/account_records.hpp"
#include "brimvale/conductor_client/conductor_error.hpp"
#include "brimvale/conductor_client/http.hpp"
#include "brimvale/conductor_client/records.hpp"

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::conductor_client {

// Total time per request, from the start of connecting to the end of the reply body.
inline constexpr std::chrono::milliseconds kRequestTimeout{15'000};

inline constexpr std::string_view kRelayConnectPath = "/api/v1/devices/self/relay-connect";
inline constexpr std::string_view kRelayPickPath = "/api/v1/relays/pick";
inline constexpr std::string_view kHeartbeatPath = "/api/v1/devices/self/heartbeat";
// "{}" is the diagnostics request id.
inline constexpr std::string_view kDiagnosticsPathTemplate = "/api/v1/devices/self/diagnostics/{}";
inline constexpr std::string_view kMultipartBoundaryPrefix = "----glimmerframe-diag-";

struct ClientOptions {
  std::chrono::milliseconds total_timeout = kRequestTimeout;
  // Tests only: trust this CA file instead of the system's trust store.
  std::optional<std::filesystem::path> ca_file;
  // Allow credentials over plain http to hosts that are not loopback: the installation's
  // InsecureMode switch, which the caller reads (the client reads no configuration itself).
  bool insecure_mode = false;
  // Sent as X-GF-Client-Class on every request of the client (the desk's sign-in: "host").
  // Must be a valid header value: tab, 32-126 or 128-255 bytes only.
  std::optional<std::string> client_class;
};

// The production conductor's base URL, shared by the programs that talk to it.
inline constexpr std::string_view kDefaultConductorUrl = "https://conductor.brimvale.com";

class ConductorClient {
 public:
  // Builds the client for `base_url` (stored with every trailing "/" removed, otherwise
  // unchanged and not validated: a bad URL makes each call fail). Throws ConductorError
  // (Transport) when the HTTP layer cannot be set up, (Decode) "invalid client class: failed
  // to parse header value" for a class that is no header value. `pool` runs the requests and must
  // outlive the client and its calls.
  static ConductorClient create(std::string_view base_url, runtime::BlockingPool& pool, ClientOptions options = {});

  const std::string& base_url() const { return base_url_; }

  // Every call below: asynchronous, one HTTP request (POST unless said), throws ConductorError. The client may be
  // shared by any number of concurrent calls and must outlive each of them.

  // POST /api/v1/devices/self/relay-connect with {"region_hint":<hint or null>}.
  boost::asio::awaitable<RelayConnectResp> device_relay_connect(std::string credential,
                                                                std::optional<std::string> region_hint) const;

  // GET /api/v1/relays/pick without a credential: the conductor's choice of a public relay
  // for a host that holds no device credential.
  boost::asio::awaitable<RelayPickResp> pick_public_relay() const;

  // POST /api/v1/devices/self/heartbeat with `body_json` (compact JSON text). A 2xx reply
  // with an empty or all-white-space body is the reply with every member at its default;
  // a 2xx reply whose body cannot be read is Transport; a non-2xx reply whose body cannot
  // be read is Status with an empty message.
  boost::asio::awaitable<DeviceHeartbeatResp> device_heartbeat(std::string credential, std::string body_json) const;

  // One multipart/form-data part to `path`. Succeeds on any 2xx.
  boost::asio::awaitable<void> post_multipart(std::string path, std::string credential, std::string part_name,
                                              std::string content_type, std::optional<std::string> file_name,
                                              std::string data) const;
  // The diagnostics bundle (a zip archive) as part "bundle", file "bundle.zip".
  boost::asio::awaitable<void> upload_diagnostics_bundle(std::string credential, std::string request_id,
                                                         std::string bundle) const;
  // A failure text as part "error" (text/plain; charset=utf-8), no file name.
  boost::asio::awaitable<void> report_diagnostics_error(std::string credential, std::string request_id,
                                                        std::string message) const;

  // GET /api/v1/me with the user's token, read as a UserView.
  boost::asio::awaitable<UserView> me(std::string user_token) const;

  // A GET of base URL + `path` with the bearer credential (none when nullopt), no body.
  // Throws Transport when nothing came back.
  boost::asio::awaitable<HttpReply> get(std::string path, std::optional<std::string> credential) const;

  // A POST of base URL + `path` with no body (Content-Length 0) and the bearer credential.
  // Throws Transport when nothing came back.
  boost::asio::awaitable<HttpReply> post_empty(std::string path, std::optional<std::string> credential) const;

  // For further JSON calls: POSTs `body_json` to base URL + `path` with the bearer
  // credential (none when nullopt). Throws Transport when nothing came back (a reply whose
  // status came but whose body could not be read is returned with its failure set).
  // `body_is_secret`: the body holds a secret (a password), so it goes only where a bearer
  // credential may go.
  boost::asio::awaitable<HttpReply> send_json(std::string path, std::optional<std::string> credential,
                                              std::string body_json, bool body_is_secret = false) const;

 private:
  ConductorClient(std::string base_url, runtime::BlockingPool& pool, ClientOptions options)
      : base_url_(std::move(base_url)), pool_(&pool), options_(std::move(options)) {}

  HttpRequest request_for(std::string_view path, const std::optional<std::string>& credential) const;

  std::string base_url_;
  runtime::BlockingPool* pool_;
  ClientOptions options_;
};

// Reads a JSON call's reply: a failure while reading is Transport, a status outside 2xx
// is Status (envelope text or whole body), and a 2xx body is read as T or Decode.
template <class T>
T decode_json_response(const HttpReply& reply) {
  if (reply.failure) throw ConductorError::transport(*reply.failure);
  const std::string text = to_valid_utf8(reply.body);
  if (!reply.is_success()) throw ConductorError::status(reply.status, error_message_of(text));
  try {
    return json::from_json<T>(text);
  } catch (const std::exception& e) {
    throw ConductorError::decode(describe(e));
  }
}

// The reply rule of the desk's calls: as decode_json_response.
template <class T>
T decode_reply(const HttpReply& reply) {
  return decode_json_response<T>(reply);
}

// Success for any 2xx reply (its body unread); otherwise Status with the envelope's text or
// the body (empty when it could not be read).
void expect_success(const HttpReply& reply);

// A fresh boundary: "----glimmerframe-diag-" and a new random UUID as 32 hex digits.
std::string new_multipart_boundary();
// The whole multipart/form-data body of one part, built in one buffer.
std::string multipart_body(std::string_view boundary, std::string_view part_name, std::string_view content_type,
                           const std::optional<std::string>& file_name, std::string_view data);

}  // namespace brimvale::conductor_client
