#pragma once
// The HTTP layer under the conductor client and the install-token exchange: one POST (or,
// for the few reads, one GET) per call on libcurl, HTTP/1.1, no content compression, no redirects followed, server
// certificates verified against the system's trust store, one total time-out from the
// start of connecting to the end of the reply body.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::conductor_client {

// The largest reply body read. Every conductor reply is a small JSON record (a relay
// ticket, a heartbeat answer, the install exchange) or a short error page, a few KiB at
// most; 4 MiB leaves three orders of magnitude of room and keeps what a hostile or broken
// server can make the service hold to a few MiB. A longer body ends the transfer.
inline constexpr std::size_t kConductorReplyMaxBytes = std::size_t{4} << 20;

struct HttpOptions {
  std::chrono::milliseconds total_timeout{15'000};
  // Tests only: trust the CA certificates of this PEM file instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // The User-Agent header; none is sent when unset.
  std::optional<std::string> user_agent;
  // Follow redirects (at most 10), to https only unless the request allows plain http. Off
  // for the conductor's calls, which carry credentials that must not travel elsewhere.
  bool follow_redirects = false;
};

enum class HttpMethod { Post, Get };

struct HttpRequest {
  HttpMethod method = HttpMethod::Post;
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string body;                  // sent with its length known (POST only)
  // The request carries a credential or an install token: refused over plain http unless
  // the host is a loopback address or `allow_insecure` is set (the InsecureMode switch).
  bool carries_secret = false;
  // What the request fetches must not come over plain http (it is installed or acted on):
  // refused like a secret, by the same rule.
  bool https_only = false;
  bool allow_insecure = false;
};

struct HttpReply {
  // 0 when no status line came.
  std::uint16_t status = 0;
  // The bytes of the body as far as they came.
  std::string body;
  // Why the exchange failed, or nullopt when the reply was read whole. With a status, the
  // failure came while the body was being read.
  std::optional<std::string> failure;
  // Nothing was sent: the URL did not parse or the request was refused before sending.
  bool not_sent = false;

  bool is_success() const { return status >= 200 && status <= 299; }
};

// Sends one request (request.method: a POST with its body, or a GET with none) and reads
// the whole reply. A body longer than kConductorReplyMaxBytes
// stops the transfer as soon as it passes the limit and comes back as a failure (with
// the body read so far, up to the limit). Never throws for network, TLS or HTTP
// failures: they come back in `failure`. Blocks for up to the total time-out: call it on
// the blocking pool. Thread-safe (one easy handle per call).
HttpReply perform_post(const HttpRequest& request, const HttpOptions& options);

// Receives the body of a streamed GET as it arrives.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // The final reply's status, once, before any byte of its body (also when the body is
  // empty). Returning false ends the transfer there: the body is not wanted.
  virtual bool on_status(std::uint16_t status) = 0;
  // The next piece of the body. May throw: the transfer ends and the exception reaches the
  // caller of perform_get_streamed.
  virtual void on_chunk(std::string_view chunk) = 0;
};

// A GET whose body goes to `sink` piece by piece, with no size limit (the total time-out
// still bounds it). The reply carries the status and, as for perform_post, `failure` when the
// exchange did not complete (with a status: while the body was being read) and `not_sent`;
// its body stays empty. A sink that declined the body is no failure. Blocks; thread-safe.
HttpReply perform_get_streamed(const HttpRequest& request, const HttpOptions& options, HttpBodySink& sink);

// perform_post on `pool`; the awaiting task resumes on its own executor. The pool must
// outlive the call. Cancelling the wait abandons the request (it runs to its end or to
// the time-out, and its reply is dropped).
boost::asio::awaitable<HttpReply> post(runtime::BlockingPool& pool, HttpRequest request, HttpOptions options);

// Whether the HTTP layer can be used at all (libcurl initialised); the description of the
// failure when not.
std::optional<std::string> http_layer_failure();

// True when `host` (as in a URL: a name, an IPv4 address or a bracketed IPv6 address)
// is "localhost" or a loopback address.
bool is_loopback_host(std::string_view host);

}  // namespace brimvale::conductor_client
