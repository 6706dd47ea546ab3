// The OpenAI-protocol host of custom provider handles.
#include "llm/custom/openai_protocol_provider.h"

#include <utility>

#include "llm/completion.h"
#include "llm/stream_chunk.h"

namespace travik::llm::custom {

// Adapts an OpenAI-compatible provider to the custom provider interface: the identifier is stored
// here, while the model id, retry policy, HTTP client and chat calls all come from the shared
// inner provider, which must not be null.
OpenAiProtocolProvider::OpenAiProtocolProvider(std::string provider_id,
                                               std::shared_ptr<providers::OpenAiCompatProvider> compat)
    : provider_id_(std::move(provider_id)), compat_(std::move(compat)) {}

std::string OpenAiProtocolProvider::model_id() const { return compat_->model_id(); }

std::shared_ptr<const retry::RetryConfig> OpenAiProtocolProvider::retry_config() const {
  return compat_->retry_config();
}

std::shared_ptr<net::http::HttpClient> OpenAiProtocolProvider::http_client() const { return compat_->http_client(); }

asio::awaitable<LlmResult<CompletionResponse>> OpenAiProtocolProvider::complete(CompletionRequest request) {
  // The local reference keeps the inner provider alive until the answer arrives, even if this host
  // is released during the wait.
  auto compat = compat_;
  co_return co_await compat->complete(std::move(request));
}

asio::awaitable<LlmResult<CompletionStream>> OpenAiProtocolProvider::stream(CompletionRequest request) {
  auto compat = compat_;
  co_return co_await compat->stream(std::move(request));
}

}  // namespace travik::llm::custom
