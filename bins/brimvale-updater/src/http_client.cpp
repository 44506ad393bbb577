#include "http_client.hpp"

namespace brimvale::updater {

conductor_client::HttpReply HttpClient::get_streamed(const std::string& url, std::chrono::milliseconds request_timeout,
                                                     conductor_client::HttpBodySink& sink) const {
  conductor_client::HttpRequest request;
  request.method = conductor_client::HttpMethod::Get;
  request.url = url;
  request.https_only = true;
  request.allow_insecure = allow_insecure;
  conductor_client::HttpOptions options;
  options.total_timeout = request_timeout;
  options.ca_file = ca_file;
  options.user_agent = user_agent;
  options.follow_redirects = true;
  return conductor_client::perform_get_streamed(request, options, sink);
}

HttpClientBuilder build_http_client() { return HttpClientBuilder(); }

}  // namespace brimvale::updater
