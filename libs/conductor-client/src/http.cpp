#include "brimvale/conductor_client/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "brimvale/base/text_forms.hpp"
#include "brimvale/runtime/blocking_pool.hpp"

namespace brimvale::conductor_client {
namespace {

struct CurlGlobal {
  CURLcode rc;
  CurlGlobal() : rc(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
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

HttpReply perform_post(const HttpRequest& request, const HttpOptions& options) {
  if (auto failure = http_layer_failure()) return not_sent(*failure);

  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return not_sent("out of memory");
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), kUrlFlags); rc != CURLUE_OK) {
    return not_sent(fmt::format("builder error: invalid URL {}: {}", debug_quote(request.url), curl_url_strerror(rc)));
  }
  const std::string scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  const std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
  if (scheme != "http" && scheme != "https") {
    return not_sent(fmt::format("builder error: URL scheme is not allowed: {}", debug_quote(scheme)));
  }
  if (scheme == "http" && request.carries_secret && !request.allow_insecure && !is_loopback_host(host)) {
    return not_sent(fmt::format(
        "refusing to send credentials over plain http to {} (use https, or set InsecureMode to \"1\")", host));
  }

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return not_sent("cannot create an HTTP handle");
  CURL* h = easy.get();

  curl_slist* raw_headers = nullptr;
  for (const auto& line : request.headers) raw_headers = curl_slist_append(raw_headers, line.c_str());
  // No "Expect: 100-continue" round trip: the body goes with the request.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers(raw_headers);

  HttpReply reply;
  BodySink sink{&reply.body};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // Redirects are never followed, so no header (Authorization least of all) goes to another place.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  if (request.method == HttpMethod::Get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
  if (sink.over_limit) {
    reply.failure = fmt::format("reply body is larger than the limit of {} bytes; transfer stopped",
                                kConductorReplyMaxBytes);
  } else if (rc != CURLE_OK) {
    reply.failure = error_text[0] != '\0' ? fmt::format("{}: {}", curl_easy_strerror(rc), error_text)
                                          : std::string(curl_easy_strerror(rc));
  }
  return reply;
}

boost::asio::awaitable<HttpReply> post(runtime::BlockingPool& pool, HttpRequest request, HttpOptions options) {
  auto job = [request = std::move(request), options = std::move(options)] { return perform_post(request, options); };
  HttpReply reply = co_await pool.run(std::move(job));
  co_return reply;
}

}  // namespace brimvale::conductor_client
