#pragma once
// CurlEngine: the transfer machinery behind DefaultHttpClient. One libcurl multi handle (the client's
// connection pool) driven by one thread of its own, named "travik-http".
//
// Why a thread rather than driving libcurl from the runtime's sockets: a multi handle may be touched by one
// thread at a time, and libcurl's socket callbacks hand out descriptors that it opens, closes and reuses
// behind our back, which asio descriptor objects would have to shadow exactly. A thread that owns the multi
// handle and sleeps in curl_multi_poll (woken by curl_multi_wakeup when work arrives) keeps every libcurl
// call on one thread, never blocks a runtime thread, and costs one wake-up per request; completions are
// posted back to the awaiting coroutine's own executor.

#include <memory>
#include <string>

#include "net/http/default_http_client.h"
#include "net/http/http_error.h"
#include "net/http/http_types.h"
#include "net/http/http_wire_internal.h"

namespace travik::net::http {

struct EngineCore;  // the multi handle, the command queue and the thread (curl_engine.cpp)

class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  CurlEngine(HttpClientConfig config, TransportEnvironment environment);
  // Stops the thread; transfers still running end with an error.
  ~CurlEngine();

  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  // Cancellation through the awaiting coroutine's cancellation slot ends the transfer with a Request error.
  asio::awaitable<HttpResult<HttpResponse>> send(PreparedRequest request);
  // The returned body keeps this engine alive; destroying it aborts the transfer.
  asio::awaitable<HttpResult<HttpStreamingResponse>> send_streaming(PreparedRequest request);

  std::string debug_string() const;

 private:
  HttpClientConfig config_;
  TransportEnvironment environment_;
  std::shared_ptr<EngineCore> core_;
};

}  // namespace travik::net::http
