#pragma once
// GeminiProvider: the CompletionModel of the Gemini generateContent API. Built once from ProviderOptions
// and immutable after; any number of calls may share it and its HTTP client at once.
//
// Every call is one POST to "{base_url}/models/{model}:generateContent" (or
// ":streamGenerateContent?alt=sse"), the model being the request's, else the provider's, percent-encoded
// as one path segment so that no model id can change the path or query of a request that carries the key.
// The key travels in the "x-goog-api-key" header, never in the URL.
//
// complete() fails with Auth "authentication failed" (401 and 403), Completion model-not-found (404, the
// body's text), RateLimit (429, with the Retry-After delay), ProviderHttp (any other non-2xx status),
// Request (transport) or Completion invalid-response (an answer that does not read, or has no candidate).
// stream() fails the same way before its first chunk, with "model not found" for a 404 and no body text in
// ProviderHttp; later failures are items of the stream (gemini_stream.h). Nothing is retried here.

#include <memory>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "base/retry/retry_config.h"
#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/providers/common/provider_options.h"
#include "net/http/http_client.h"
#include "net/http/http_types.h"

namespace travik::llm::providers {

class GeminiProvider final : public CompletionModel {
 public:
  static constexpr std::string_view kDefaultModel = "gemini-2.5-flash";
  static constexpr std::string_view kDefaultBaseUrl = "https://generativelanguage.googleapis.com/v1beta";

  // The key is the `api_key` option, else GEMINI_API_KEY; without one, the Auth error of resolve_api_key.
  // `base_url` and `model` are used as given, empty or with a trailing slash.
  [[nodiscard]] static LlmResult<std::shared_ptr<GeminiProvider>> create(ProviderOptions options);

  // A copy that carries `config` as its retry policy and shares this provider's HTTP client.
  [[nodiscard]] std::shared_ptr<GeminiProvider> with_retry_config(retry::RetryConfig config) const;

  // The generateContent body of a request (gemini_body.h); never fails.
  [[nodiscard]] static Json build_generate_body(const CompletionRequest& request);

  // POST `url` with the headers ("x-goog-api-key", key) then ("Content-Type", "application/json"), no
  // query pairs and `body` written compactly; fails only as HttpRequest::json does.
  [[nodiscard]] LlmResult<net::http::HttpRequest> apply_headers(std::string url, const Json& body) const;

  // "{base_url}/models/{model}:generateContent" and the streaming endpoint, the model percent-encoded.
  [[nodiscard]] std::string generate_url(std::string_view model) const;
  [[nodiscard]] std::string stream_url(std::string_view model) const;

  const std::string& base_url() const { return base_url_; }

  std::string model_id() const override { return model_; }
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_config_; }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return client_; }

 private:
  GeminiProvider(std::string api_key, std::string base_url, std::string model,
                 std::shared_ptr<net::http::HttpClient> client)
      : api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        model_(std::move(model)),
        client_(std::move(client)) {}

  std::string api_key_;  // never logged, never in an error text or URL
  std::string base_url_;
  std::string model_;
  std::shared_ptr<net::http::HttpClient> client_;
  std::shared_ptr<const retry::RetryConfig> retry_config_;
};

}  // namespace travik::llm::providers
