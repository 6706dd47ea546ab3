#pragma once
// The request and response records of the HTTP transport, its configuration, and the owned stream of body
// chunks that a streamed response hands out. Providers, the pricing fetcher and every other HTTP user build
// these; the transport (default_http_client.h) consumes them.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/fwd.h"
#include "base/result.h"
#include "net/http/http_error.h"

namespace travik::net::http {

enum class HttpMethod : std::uint8_t { GET = 0, POST = 1, PUT = 2, DELETE = 3, PATCH = 4 };

// Header or query pairs, kept in order; a name may repeat.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  HttpMethod method = HttpMethod::GET;
  std::string url;                  // absolute URL, possibly with a query already written into it
  HeaderPairs headers;              // sent in list order; repeated names are all sent
  HeaderPairs query;                // appended to the URL's query, form-urlencoded
  std::optional<std::string> body;  // raw bytes; absent means no body

  // Consumes the request: the body becomes the value's compact JSON text and ("Content-Type",
  // "application/json") is appended after the headers already there (one set earlier stays, so both are
  // sent). Fails with the Serialization kind, dropping the request, when a string in the value is not
  // valid UTF-8: those bytes would not be JSON. A value built from text this library read never fails.
  [[nodiscard]] HttpResult<HttpRequest> json(const Json& value) &&;
  // The same for a value already written as JSON text: the same check, failure and header.
  [[nodiscard]] HttpResult<HttpRequest> json_text(std::string text) &&;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderPairs headers;  // lower-case names in arrival order; a non-printable value reads as ""
  std::string body;     // raw bytes
};

// One item of a streamed body: a chunk of bytes, or the transport's error text for a failed read.
using ChunkResult = Result<std::string, std::string>;

// An owned, single-consumer asynchronous stream of body chunks. `next()` yields the chunks in arrival
// order, then std::nullopt at the end. A failed read yields one error item and then the end.
// Destroying the stream before its end aborts the transfer behind it. Not safe for concurrent next() calls.
class ByteStream {
 public:
  // What a stream reads from; the transport supplies one, tests may supply their own.
  class Source {
   public:
    virtual ~Source() = default;
    virtual asio::awaitable<std::optional<ChunkResult>> next() = 0;
    // The next chunk when it has already been received, else std::nullopt; never an error or the end, which
    // only next() hands out. Lets a consumer go on to a chunk already at hand without awaiting it.
    virtual std::optional<std::string> try_next() { return std::nullopt; }
    // Takes back a chunk the consumer is done with; a source may keep its room for a later chunk.
    virtual void give_back(std::string chunk) { (void)chunk; }
  };

  ByteStream() = default;
  explicit ByteStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  // A stream over fixed items, for tests of stream consumers.
  static ByteStream from_items(std::vector<ChunkResult> items);

  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;

  asio::awaitable<std::optional<ChunkResult>> next();
  // The next chunk if it is at hand without waiting, else std::nullopt (which does not mean the end).
  std::optional<std::string> try_next() { return source_ ? source_->try_next() : std::nullopt; }
  // Hands a chunk read from this stream back once its bytes are used, so the room can carry a later chunk
  // instead of a fresh allocation per chunk. Optional; the chunk's contents do not matter.
  void give_back(std::string chunk) {
    if (source_) source_->give_back(std::move(chunk));
  }

 private:
  std::unique_ptr<Source> source_;  // empty: a stream that has ended
};

struct HttpStreamingResponse {
  std::uint16_t status = 0;
  HeaderPairs headers;
  ByteStream body;
};

struct HttpClientConfig {
  // send(): cap on one whole request, connecting included, until the body has been read to its end.
  // send_streaming(): cap on the wait for the response head (connecting included), then on each wait for
  // the next piece of the body; a body that keeps arriving may last any time. Absent: no limit.
  std::optional<std::chrono::milliseconds> request_timeout = std::chrono::seconds(60);
  // Cap on connection establishment (TCP connect and TLS handshake). Absent: no limit.
  std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(10);
  // Default User-Agent of every request that carries none of its own. Absent: no User-Agent header.
  std::optional<std::string> user_agent;
  // Cap on a body read whole by send(): a larger one fails with the Transport kind, refused as soon as its
  // Content-Length says so or when the bytes received pass the cap, so it never fills memory. Streamed
  // bodies have no total cap; their readers apply the next one.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // Cap on one line (one event) of a streamed answer that the model streams read: a longer one ends the
  // stream with an error instead of growing without bound.
  std::uint64_t max_stream_event_bytes = kDefaultMaxStreamEventBytes;

  static constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{256} << 20;
  static constexpr std::uint64_t kDefaultMaxStreamEventBytes = std::uint64_t{16} << 20;

  // Both time-outs absent, no user agent; the caps stay at their defaults.
  static HttpClientConfig unlimited() { return {std::nullopt, std::nullopt, std::nullopt}; }

  // "HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None }"; the
  // caps are left out to keep that text as it stands.
  std::string debug_string() const;

  bool operator==(const HttpClientConfig&) const = default;
};

// "GET", "POST", ...
const char* method_name(HttpMethod method);

}  // namespace travik::net::http
