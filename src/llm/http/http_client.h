#pragma once
// HttpClient: the transport interface every remote provider sends through. Held as a shared handle
// (std::shared_ptr<HttpClient>) and used from any number of tasks and threads at once.

#include <asio/awaitable.hpp>

#include <string>

#include "llm/error.h"
#include "llm/http/http_types.h"

namespace travik::llm::http {

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // A one-line description for diagnostics and reprs.
  virtual std::string debug_string() const = 0;

  // Sends the request and reads the whole body. Any final status (a 404, a 500) is a response, not an
  // error; only transport failures (bad URL or header, DNS, connect, TLS, proxy, time-outs, cancellation)
  // give a TravikError of the Request kind.
  virtual asio::awaitable<LlmResult<HttpResponse>> send(HttpRequest request) = 0;

  // Sends the request and returns once the response head has arrived; the body follows as a stream.
  // Failures before the head give the Request kind; failures while reading the body are stream items.
  virtual asio::awaitable<LlmResult<HttpStreamingResponse>> send_streaming(HttpRequest request) = 0;

  // The configuration the client was built with.
  virtual const HttpClientConfig& config() const = 0;
};

}  // namespace travik::llm::http
