#pragma once
// OpenAiProtocolProvider: the CustomProvider that serves complete() and stream() through an OpenAI-compatible
// server (OpenAiCompatProvider), unchanged both ways; embed() keeps the interface default (unsupported). The
// host behind custom provider handles built for the OpenAI protocol. Immutable; safe for concurrent calls.

#include <memory>
#include <string>

#include "llm/custom/custom_provider.h"
#include "llm/providers/openai_compat/openai_compat_provider.h"

namespace travik::llm::custom {

class OpenAiProtocolProvider final : public CustomProvider {
 public:
  OpenAiProtocolProvider(std::string provider_id, std::shared_ptr<providers::OpenAiCompatProvider> compat);

  std::string provider_id() const override { return provider_id_; }
  // The configuration's default_model.
  std::string model_id() const override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override;
  std::shared_ptr<net::http::HttpClient> http_client() const override;
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;

 private:
  std::string provider_id_;
  std::shared_ptr<providers::OpenAiCompatProvider> compat_;
};

}  // namespace travik::llm::custom
