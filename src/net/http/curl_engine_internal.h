#pragma once
// CurlEngine: the transfer machinery behind DefaultHttpClient, driven on the runtime's own workers with no
// thread of its own.
//
// The client's connections live in lanes, one per worker: each lane is a libcurl multi handle (its own
// keep-alive pool) whose socket and timer callbacks become waits on the workers' reactor, and whose libcurl
// calls all run on the lane's strand, as a multi handle must be touched by one thread at a time. A new
// transfer goes to the least loaded lane (the first on a tie, so a client used by one task at a time keeps
// one connection), starts on the calling thread when that lane is free, and completes on the thread that saw
// its socket ready, handing the result to the awaiting coroutine as a continuation there. Sockets are watched
// through duplicates, so libcurl keeps opening, closing and reusing its descriptors as it likes.

#include <memory>
#include <string>

#include "net/http/default_http_client.h"
#include "net/http/http_error.h"
#include "net/http/http_types.h"
#include "net/http/http_wire_internal.h"

namespace travik::net::http {

struct EngineCore;  // the lanes (curl_engine.cpp)

class CurlEngine {
 public:
  CurlEngine(HttpClientConfig config, TransportEnvironment environment);
  // Closes the lanes; transfers still running end with an error.
  ~CurlEngine();

  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  // The request is checked (prepare_request) when the operation starts. The operation holds `self`, so the
  // engine outlives it even when its client does not. Cancellation through the awaiting coroutine's
  // cancellation slot ends the transfer with a Request error.
  static asio::awaitable<HttpResult<HttpResponse>> send(std::shared_ptr<CurlEngine> self, HttpRequest request);
  // The same; the returned body keeps the engine alive, and destroying it aborts the transfer.
  static asio::awaitable<HttpResult<HttpStreamingResponse>> send_streaming(std::shared_ptr<CurlEngine> self,
                                                                           HttpRequest request);

  std::string debug_string() const;

 private:
  HttpClientConfig config_;
  TransportEnvironment environment_;
  std::shared_ptr<EngineCore> core_;
};

}  // namespace travik::net::http
