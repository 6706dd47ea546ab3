#pragma once
// AnthropicProvider: the CompletionModel of the Anthropic Messages API. Built once from ProviderOptions and
// immutable after; any number of calls may share it and its HTTP client at once.
//
// complete() fails with Auth (401, "authentication failed"), Completion model-not-found (404, the body's
// text), RateLimit (429, with the Retry-After delay), ProviderHttp (any other non-2xx status), Request
// (transport) or Completion invalid-response (a reply that does not read). stream() fails the same way before
// its first event, with "streaming error" for a 404 and no body text in ProviderHttp; later failures are
// items of the stream (anthropic_stream.h). Nothing is retried here.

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
#include "net/url/redacted_url.h"

namespace travik::llm::providers {

class AnthropicProvider final : public CompletionModel {
 public:
  static constexpr std::string_view kDefaultModel = "claude-sonnet-4-5-20250929";
  static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com/v1";
  static constexpr std::string_view kApiVersion = "2023-06-01";

  // The key is the `api_key` option, else ANTHROPIC_API_KEY; without one, the Auth error of resolve_api_key.
  // `base_url` is used as given ("/messages" is appended to it), `model` is the default model.
  [[nodiscard]] static LlmResult<std::shared_ptr<AnthropicProvider>> create(ProviderOptions options);

  // A copy that carries `config` as its retry policy and shares this provider's HTTP client.
  [[nodiscard]] std::shared_ptr<AnthropicProvider> with_retry_config(retry::RetryConfig config) const;

  // The Messages body of a request; never fails.
  [[nodiscard]] static Json build_messages_body(std::string_view default_model, const CompletionRequest& request,
                                                bool stream);

  // The POST of `body` to "{base_url}/messages" with the key and version headers; fails only as
  // HttpRequest::json does.
  [[nodiscard]] LlmResult<net::http::HttpRequest> apply_headers(const Json& body) const;

  const std::string& base_url() const { return base_url_; }

  std::string model_id() const override { return model_; }
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_config_; }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return client_; }

 private:
  AnthropicProvider(std::string api_key, std::string base_url, std::string model,
                    std::shared_ptr<net::http::HttpClient> client)
      : api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        model_(std::move(model)),
        client_(std::move(client)) {}

  // No slash handling: a base URL ending in "/" gives "//messages", as the caller wrote it.
  std::string messages_url() const { return net::url::url_with_path(base_url_, "/messages"); }

  std::string api_key_;  // never logged, never in an error text
  std::string base_url_;
  std::string model_;
  std::shared_ptr<net::http::HttpClient> client_;
  std::shared_ptr<const retry::RetryConfig> retry_config_;
};

}  // namespace travik::llm::providers
