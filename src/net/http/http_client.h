#pragma once
// HttpClient: the transport interface every remote provider sends through. Held as a shared handle
// (std::shared_ptr<HttpClient>) and used from any number of tasks and threads at once.

#include <asio/awaitable.hpp>

#include <string>

#include "net/http/http_error.h"
#include "net/http/http_types.h"

namespace travik::net::http {

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // A one-line description for diagnostics and reprs.
  virtual std::string debug_string() const = 0;

  // Sends the request and reads the whole body. Any final status (a 404, a 500) is a response, not an
  // error; only transport failures (bad URL or header, DNS, connect, TLS, proxy, time-outs, cancellation)
  // give an HttpError of the Transport or Malformed kind.
  virtual asio::awaitable<HttpResult<HttpResponse>> send(HttpRequest request) = 0;

  // Sends the request and returns once the response head has arrived; the body follows as a stream.
  // Failures before the head give an HttpError; failures while reading the body are stream items.
  virtual asio::awaitable<HttpResult<HttpStreamingResponse>> send_streaming(HttpRequest request) = 0;

  // The configuration the client was built with.
  virtual const HttpClientConfig& config() const = 0;
};

}  // namespace travik::net::http
