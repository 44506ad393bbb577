#pragma once
// The updater's HTTP client: one per service run, shared by every request of it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/conductor_client/http.hpp"

namespace brimvale::updater {

inline constexpr std::string_view kUpdaterUserAgent = "brimvale-updater/0.7.7";
inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};

struct HttpClient {
  std::string user_agent{kUpdaterUserAgent};
  std::chrono::milliseconds timeout = kDefaultRequestTimeout;
  // The trusted roots: the system's CA bundle, or (tests) this PEM file.
  std::optional<std::filesystem::path> ca_file;
  // The installation's InsecureMode switch: plain http to hosts that are not loopback.
  bool allow_insecure = false;

  // A GET of `url` with this client's settings, `timeout` for the whole exchange. Plain http
  // is refused unless the host is loopback or insecure mode is on; redirects are followed,
  // never from https to http.
  conductor_client::HttpReply get_streamed(const std::string& url, std::chrono::milliseconds timeout,
                                           conductor_client::HttpBodySink& sink) const;
};

class HttpClientBuilder {
 public:
  HttpClientBuilder& timeout(std::chrono::milliseconds t) {
    client_.timeout = t;
    return *this;
  }
  HttpClientBuilder& ca_file(std::filesystem::path file) {
    client_.ca_file = std::move(file);
    return *this;
  }
  HttpClientBuilder& allow_insecure(bool allow) {
    client_.allow_insecure = allow;
    return *this;
  }
  HttpClient build() const { return client_; }

 private:
  HttpClient client_;
};

// A builder carrying the updater's User-Agent and trusted roots.
HttpClientBuilder build_http_client();

}  // namespace brimvale::updater
