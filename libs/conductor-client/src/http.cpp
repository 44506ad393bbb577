#include "brimvale/conductor_client/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libssh2.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <cstring>
#include <memory>
#include <mutex>

#include "brimvale/base/text_forms.hpp"
#include "brimvale/runtime/blocking_pool.hpp"

namespace brimvale::conductor_client {
namespace {

struct CurlGlobal {
  CURLcode rc;
  // libcurl's global start also starts libssh2, which initialises its crypto library (on
  // Debian, all of OpenSSL: 1.5 MB more resident in a service at rest) though we speak no SSH.
  // libssh2 counts its starts and sets its crypto up on the first only: ours comes first,
  // without it.
  CurlGlobal() : rc((libssh2_init(LIBSSH2_INIT_NO_CRYPTO), curl_global_init(CURL_GLOBAL_DEFAULT))) {}
};

const CurlGlobal& curl_global() {
  static const CurlGlobal global;  // initialised once, thread-safe; never cleaned up
  return global;
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Blanks inside a URL (a configured base URL may end in one) travel as %20, as browsers send them.
constexpr unsigned kUrlFlags = CURLU_ALLOW_SPACE | CURLU_URLENCODE;

struct BodySink {
  std::string* body;
  bool over_limit = false;
};

// Returning less than it was given makes libcurl end the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > kConductorReplyMaxBytes - sink->body->size()) {
    sink->over_limit = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

HttpReply not_sent(std::string why) {
  HttpReply reply;
  reply.failure = std::move(why);
  reply.not_sent = true;
  return reply;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> http_layer_failure() {
  const CURLcode rc = curl_global().rc;
  if (rc == CURLE_OK) return std::nullopt;
  return std::string(curl_easy_strerror(rc));
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return false;
}

namespace {

// A request ready to perform: its URL and headers outlive the handle that points at them.
struct PreparedRequest {
  std::unique_ptr<CURLU, UrlFree> url;
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::unique_ptr<CURL, EasyFree> easy;
  char error_text[CURL_ERROR_SIZE] = {};
};

// The URL checked and the handle set up with everything but the body handling; a reply with
// `not_sent` when the request must not or cannot go.
std::optional<HttpReply> prepare_request(const HttpRequest& request, const HttpOptions& options,
                                         PreparedRequest& out) {
  if (auto failure = http_layer_failure()) return not_sent(*failure);

  out.url.reset(curl_url());
  if (!out.url) return not_sent("out of memory");
  if (const CURLUcode rc = curl_url_set(out.url.get(), CURLUPART_URL, request.url.c_str(), kUrlFlags);
      rc != CURLUE_OK) {
    return not_sent(fmt::format("builder error: invalid URL {}: {}", debug_quote(request.url), curl_url_strerror(rc)));
  }
  const std::string scheme = url_part(out.url.get(), CURLUPART_SCHEME).value_or("");
  const std::string host = url_part(out.url.get(), CURLUPART_HOST).value_or("");
  if (scheme != "http" && scheme != "https") {
    return not_sent(fmt::format("builder error: URL scheme is not allowed: {}", debug_quote(scheme)));
  }
  if (scheme == "http" && !request.allow_insecure && !is_loopback_host(host)) {
    if (request.carries_secret) {
      return not_sent(fmt::format(
          "refusing to send credentials over plain http to {} (use https, or set InsecureMode to \"1\")", host));
    }
    if (request.https_only) {
      return not_sent(
          fmt::format("refusing to fetch over plain http from {} (use https, or set InsecureMode to \"1\")", host));
    }
  }

  out.easy.reset(curl_easy_init());
  if (!out.easy) return not_sent("cannot create an HTTP handle");
  CURL* h = out.easy.get();

  curl_slist* raw_headers = nullptr;
  for (const auto& line : request.headers) raw_headers = curl_slist_append(raw_headers, line.c_str());
  // No "Expect: 100-continue" round trip: the body goes with the request.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  out.headers.reset(raw_headers);

  curl_easy_setopt(h, CURLOPT_CURLU, out.url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A redirect never leaves https for plain http (an allowed http origin may go to https).
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.allow_insecure ? "http,https" : "https");
  } else {
    // Redirects are not followed, so no header (Authorization least of all) goes to another place.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  if (options.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent->c_str());
  if (request.method == HttpMethod::Get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, out.headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, out.error_text);
  return std::nullopt;
}

std::uint16_t reply_status(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
}

std::string curl_failure(CURLcode rc, const char* error_text) {
  return error_text[0] != '\0' ? fmt::format("{}: {}", curl_easy_strerror(rc), error_text)
                                : std::string(curl_easy_strerror(rc));
}

struct StreamState {
  HttpBodySink* sink;
  CURL* easy;
  bool status_told = false;
  bool declined = false;
  std::exception_ptr sink_error;

  // Tells the sink the status once; false when it does not want the body.
  bool tell_status() {
    if (!status_told) {
      status_told = true;
      declined = !sink->on_status(reply_status(easy));
    }
    return !declined;
  }
};

std::size_t on_streamed_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  const std::size_t n = size * count;
  try {
    if (!state->tell_status()) return 0;
    state->sink->on_chunk(std::string_view(data, n));
  } catch (...) {
    state->sink_error = std::current_exception();
    return 0;
  }
  return n;
}

}  // namespace

HttpReply perform_post(const HttpRequest& request, const HttpOptions& options) {
  PreparedRequest prepared;
  if (auto refused = prepare_request(request, options, prepared)) return std::move(*refused);
  CURL* h = prepared.easy.get();

  HttpReply reply;
  BodySink sink{&reply.body};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(h);
  reply.status = reply_status(h);
  if (sink.over_limit) {
    reply.failure = fmt::format("reply body is larger than the limit of {} bytes; transfer stopped",
                                kConductorReplyMaxBytes);
  } else if (rc != CURLE_OK) {
    reply.failure = curl_failure(rc, prepared.error_text);
  }
  return reply;
}

HttpReply perform_get_streamed(const HttpRequest& request, const HttpOptions& options, HttpBodySink& sink) {
  PreparedRequest prepared;
  if (auto refused = prepare_request(request, options, prepared)) return std::move(*refused);
  CURL* h = prepared.easy.get();

  StreamState state{&sink, h};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_streamed_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);

  const CURLcode rc = curl_easy_perform(h);
  if (state.sink_error) std::rethrow_exception(state.sink_error);
  HttpReply reply;
  reply.status = reply_status(h);
  if (state.declined) return reply;
  if (rc != CURLE_OK) {
    reply.failure = curl_failure(rc, prepared.error_text);
    // A redirect that could not be followed (refused, or one too many): no final reply came.
    if (options.follow_redirects && reply.status >= 300 && reply.status <= 399) reply.status = 0;
    return reply;
  }
  // A complete reply with no body: its status still reaches the sink.
  if (reply.status != 0) state.tell_status();
  return reply;
}

boost::asio::awaitable<HttpReply> post(runtime::BlockingPool& pool, HttpRequest request, HttpOptions options) {
  auto job = [request = std::move(request), options = std::move(options)] { return perform_post(request, options); };
  HttpReply reply = co_await pool.run(std::move(job));
  co_return reply;
}

}  // namespace brimvale::conductor_client
