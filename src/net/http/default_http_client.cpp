// DefaultHttpClient: configuration checks, environment snapshot, and the HttpClient operations.
#include "net/http/default_http_client.h"

#include <fmt/format.h>

#include "base/env.h"
#include "net/http/curl_engine_internal.h"
#include "net/http/http_wire_internal.h"

namespace travik::net::http {

namespace {

// The lower-case name first, as libcurl and most Unix tools read them; then the upper-case one.
std::string env_either_case(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    auto value = env_value(name);
    if (value && !value->empty()) return std::move(*value);
  }
  return {};
}

}  // namespace

TransportEnvironment TransportEnvironment::from_process() {
  TransportEnvironment environment;
  environment.http_proxy = env_either_case("http_proxy", "HTTP_PROXY");
  environment.https_proxy = env_either_case("https_proxy", "HTTPS_PROXY");
  environment.all_proxy = env_either_case("all_proxy", "ALL_PROXY");
  environment.no_proxy = env_either_case("no_proxy", "NO_PROXY");
  environment.ca_file = env_value("SSL_CERT_FILE").value_or("");
  environment.ca_dir = env_value("SSL_CERT_DIR").value_or("");
  return environment;
}

HttpResult<std::shared_ptr<DefaultHttpClient>> DefaultHttpClient::with_config(HttpClientConfig config) {
  return with_config(std::move(config), TransportEnvironment::from_process());
}

HttpResult<std::shared_ptr<DefaultHttpClient>> DefaultHttpClient::with_config(HttpClientConfig config,
                                                                              TransportEnvironment environment) {
  // A refused user agent is reported, not replaced by a client without time-outs: a silent fallback would
  // drop the caller's time-outs while config() still claimed them.
  if (config.user_agent && !is_header_value(*config.user_agent))
    return fail(HttpError::config("user agent is not a valid HTTP header value", "user_agent"));
  return std::shared_ptr<DefaultHttpClient>(new DefaultHttpClient(std::move(config), std::move(environment)));
}

DefaultHttpClient::DefaultHttpClient(HttpClientConfig config, TransportEnvironment environment)
    : config_(std::move(config)),
      environment_(std::move(environment)),
      engine_(std::make_shared<CurlEngine>(config_, environment_)) {}

DefaultHttpClient::~DefaultHttpClient() = default;

std::string DefaultHttpClient::debug_string() const {
  return fmt::format("DefaultHttpClient {{ client: {}, config: {} }}", engine_->debug_string(), config_.debug_string());
}

// Not coroutines of their own: the engine's operation holds the engine and the request, so it is handed out as
// it is, without a frame around it to allocate and resume.
asio::awaitable<HttpResult<HttpResponse>> DefaultHttpClient::send(HttpRequest request) {
  return CurlEngine::send(engine_, std::move(request));
}

asio::awaitable<HttpResult<HttpStreamingResponse>> DefaultHttpClient::send_streaming(HttpRequest request) {
  return CurlEngine::send_streaming(engine_, std::move(request));
}

}  // namespace travik::net::http
