#pragma once
// CompletionModel: the chat-model interface that providers, local engines, custom providers, the
// Python-subclass bridge and every decorator (retry, cache, fallback, usage recording, middleware)
// implement. Held as std::shared_ptr<CompletionModel> and called from many tasks and threads at once,
// so implementations must be safe for concurrent calls of every operation.
//
// The interface is written once over its record types (BasicCompletionModel) so that it states no
// layout of the records it passes; CompletionModel is the one instantiation the library uses. The
// header needs only forward declarations of those records; an implementation includes their headers.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "llm/async_stream.h"
#include "llm/error.h"

namespace travik::retry {
struct RetryConfig;
}

namespace travik::net::http {
class HttpClient;
}

namespace travik::llm {

struct CompletionRequest;
struct CompletionResponse;
struct StreamChunk;

template <class Request, class Response, class Chunk>
class BasicCompletionModel {
 public:
  // The items of a stream: a chunk, or an error met while streaming.
  using Stream = AsyncStream<LlmResult<Chunk>>;

  virtual ~BasicCompletionModel() = default;

  // The identifier the model sends when a request names no model.
  virtual std::string model_id() const = 0;

  // One whole answer.
  virtual asio::awaitable<LlmResult<Response>> complete(Request request) = 0;

  // An error here means the stream could not be opened; later failures are items of the stream.
  virtual asio::awaitable<LlmResult<Stream>> stream(Request request) = 0;

  // The provider-level default retry policy set on this model, if any. Decorators keep the default
  // (none), so a retry decorator never picks up the policy of a model it does not own.
  virtual std::shared_ptr<const retry::RetryConfig> retry_config() const { return nullptr; }

  // The transport the model sends its requests through, if it has one. Remote providers return
  // theirs; decorators and in-process models keep the default (none).
  virtual std::shared_ptr<net::http::HttpClient> http_client() const { return nullptr; }
};

using CompletionModel = BasicCompletionModel<CompletionRequest, CompletionResponse, StreamChunk>;
using CompletionStream = CompletionModel::Stream;

}  // namespace travik::llm
