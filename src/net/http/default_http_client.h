#pragma once
// DefaultHttpClient: the built-in HttpClient, on libcurl. One client owns one connection pool (HTTP/1.1
// keep-alive and HTTP/2 multiplexing), shared by all its requests; providers build one and share it.
//
// Proxies (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, either case; the lower-case name wins when both
// are set) and certificate locations (SSL_CERT_FILE, SSL_CERT_DIR) are read from the environment once,
// when the client is built. Server certificates are always verified.

#include <memory>
#include <string>

#include "net/http/http_client.h"
#include "net/http/http_error.h"

namespace travik::net::http {

class CurlEngine;  // the lanes of multi handles on the runtime (curl_engine_internal.h)

// Settings read from the environment when a client is built.
struct TransportEnvironment {
  std::string http_proxy;   // http_proxy, else HTTP_PROXY
  std::string https_proxy;  // https_proxy, else HTTPS_PROXY
  std::string all_proxy;    // all_proxy, else ALL_PROXY
  std::string no_proxy;     // no_proxy, else NO_PROXY
  std::string ca_file;      // SSL_CERT_FILE
  std::string ca_dir;       // SSL_CERT_DIR

  static TransportEnvironment from_process();
};

class DefaultHttpClient final : public HttpClient {
 public:
  // Builds a client; opens no connection and starts no thread. Fails with a Config error when the
  // user agent holds a byte no header value may hold (0x00-0x08, 0x0A-0x1F, 0x7F).
  [[nodiscard]] static HttpResult<std::shared_ptr<DefaultHttpClient>> with_config(HttpClientConfig config);
  [[nodiscard]] static HttpResult<std::shared_ptr<DefaultHttpClient>> with_config(HttpClientConfig config,
                                                                                  TransportEnvironment environment);

  ~DefaultHttpClient() override;

  std::string debug_string() const override;
  asio::awaitable<HttpResult<HttpResponse>> send(HttpRequest request) override;
  asio::awaitable<HttpResult<HttpStreamingResponse>> send_streaming(HttpRequest request) override;
  const HttpClientConfig& config() const override { return config_; }

 private:
  DefaultHttpClient(HttpClientConfig config, TransportEnvironment environment);

  HttpClientConfig config_;
  TransportEnvironment environment_;
  std::shared_ptr<CurlEngine> engine_;
};

}  // namespace travik::net::http
