#pragma once
// EmbeddingModel: the interface of embedding providers, local embedding engines and their decorators.
// Held as std::shared_ptr<EmbeddingModel>; implementations must be safe for concurrent calls.
//
// Written once over its response record (BasicEmbeddingModel), like CompletionModel, so the header
// needs only a forward declaration of EmbeddingResponse.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "llm/error.h"

namespace travik::retry {
struct RetryConfig;
}

namespace travik::net::http {
class HttpClient;
}

namespace travik::llm {

struct EmbeddingResponse;

template <class Response>
class BasicEmbeddingModel {
 public:
  virtual ~BasicEmbeddingModel() = default;

  virtual std::string model_id() const = 0;

  // The length of every vector the model produces.
  virtual std::size_t dimensions() const = 0;

  // One vector per input text, in input order.
  virtual asio::awaitable<LlmResult<Response>> embed(std::vector<std::string> texts) = 0;

  // As for CompletionModel: none unless the model itself carries one; decorators keep the default.
  virtual std::shared_ptr<const retry::RetryConfig> retry_config() const { return nullptr; }
  virtual std::shared_ptr<net::http::HttpClient> http_client() const { return nullptr; }
};

using EmbeddingModel = BasicEmbeddingModel<EmbeddingResponse>;

}  // namespace travik::llm
