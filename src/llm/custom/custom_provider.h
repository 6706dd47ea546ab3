#pragma once
// CustomProvider: the interface through which a backend the library does not know by name serves as a
// provider: a caller's own object behind a host-language adapter, or a server spoken to in the OpenAI-compatible
// protocol (openai_protocol_provider.h). An implementation supplies its two identifiers and overrides the
// operations it supports; every operation left alone fails with the Unsupported error
// "CustomProvider::<operation> not implemented", so a partial implementation is a valid one.
//
// The custom provider handle (custom_provider_handle.h) is its caller. Held through std::shared_ptr and called
// from any thread, any number of calls at once.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/completion_model.h"
#include "llm/error.h"

namespace travik::llm {
struct EmbeddingResponse;
}

namespace travik::llm::custom {

// The Unsupported error of an operation an implementation does not override.
[[nodiscard]] TravikError not_implemented(std::string_view operation);

class CustomProvider {
 public:
  virtual ~CustomProvider() = default;

  virtual std::string provider_id() const = 0;
  virtual std::string model_id() const = 0;
  virtual std::shared_ptr<const retry::RetryConfig> retry_config() const { return nullptr; }
  virtual std::shared_ptr<net::http::HttpClient> http_client() const { return nullptr; }

  virtual asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request);
  virtual asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request);
  virtual asio::awaitable<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts);
};

// Holds only an identifier, answered for both provider_id and model_id; every operation is unsupported. Stands
// in until a host-language object is initialised.
class PlaceholderCustomProvider final : public CustomProvider {
 public:
  explicit PlaceholderCustomProvider(std::string provider_id) : provider_id_(std::move(provider_id)) {}

  std::string provider_id() const override { return provider_id_; }
  std::string model_id() const override { return provider_id_; }

 private:
  std::string provider_id_;
};

}  // namespace travik::llm::custom
