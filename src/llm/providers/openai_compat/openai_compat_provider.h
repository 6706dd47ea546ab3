#pragma once
// OpenAiCompatProvider: the chat model of any service that speaks the OpenAI Chat Completions dialect, set
// up entirely by an OpenAiCompatConfig. The presets and the custom-provider route are this provider with a
// configuration filled for them.
//
// Both calls POST the "max_tokens" dialect of the Chat Completions body to "{base_url}/chat/completions"
// with the configuration's auth header, extra headers and query parameters. Errors by status: 401 Auth
// "authentication failed"; 404 Completion model-not-found (the reply body for complete, "model not found"
// for stream); 429 RateLimit with the Retry-After delay; any other non-2xx ProviderHttp naming the
// configured provider_name. Transport failures are the client's Request errors. Nothing is retried here.
//
// Immutable once built and safe for any number of concurrent calls; a copy shares the HTTP client.

#include <memory>
#include <string>

#include "base/retry/retry_config.h"
#include "llm/completion_model.h"
#include "llm/providers/openai_compat/openai_compat_config.h"

namespace travik::llm::providers {

class OpenAiCompatProvider final : public CompletionModel {
 public:
  // Takes the configuration unchanged, checks nothing, and builds its own DefaultHttpClient (60 s request,
  // 10 s connect time-out, no user agent). Reads no environment variable for the key.
  explicit OpenAiCompatProvider(OpenAiCompatConfig config);

  // A copy carrying `retry` as its retry configuration; this provider is left unchanged.
  [[nodiscard]] OpenAiCompatProvider with_retry_config(retry::RetryConfig retry) const;

  const OpenAiCompatConfig& config() const { return config_; }

  // The configuration's default_model, whatever model a request names.
  std::string model_id() const override;
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_config_; }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return client_; }

 private:
  OpenAiCompatConfig config_;
  std::shared_ptr<net::http::HttpClient> client_;
  std::shared_ptr<const retry::RetryConfig> retry_config_;  // none unless set
};

}  // namespace travik::llm::providers
