#pragma once
// AzureOpenAiProvider: the CompletionModel of one deployment of an Azure OpenAI resource. The OpenAI
// dialect, status mapping and stream (openai_provider.h states the errors), with the key in an "api-key"
// header, the deployment in the path, the API version in the query, and a body without "model",
// "modalities", "image_config" and "audio". Immutable after construction; calls share it and its client.
//
// The URL is https://{resource}.openai.azure.com/openai/deployments/{deployment}/chat/completions
// ?api-version={version}, or {base_url}/openai/deployments/... when a base URL is given in place of the
// resource's host. The deployment and the version are percent-encoded; the resource must be one host-name
// label. Either check keeps a request, and its key, from going to another host or path.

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

namespace travik::llm::providers {

namespace openai_chat {
struct ChatCall;
}  // namespace openai_chat

class AzureOpenAiProvider final : public CompletionModel {
 public:
  static constexpr std::string_view kDefaultApiVersion = "2025-04-01-preview";
  static constexpr std::string_view kServiceDomain = "openai.azure.com";

  // The key is the `api_key` option, else AZURE_OPENAI_API_KEY: without one, the Auth error of
  // resolve_api_key. Without a base URL, a resource name that is not one host-name label fails with the
  // Validation kind; a deployment "." or ".." fails so too.
  [[nodiscard]] static LlmResult<std::shared_ptr<AzureOpenAiProvider>> create(AzureOptions options);

  // A copy that carries `config` as its retry policy and shares this provider's HTTP client.
  [[nodiscard]] std::shared_ptr<AzureOpenAiProvider> with_retry_config(retry::RetryConfig config) const;

  // The POST of `body` to the deployment, with the key header; fails only as HttpRequest::json does.
  [[nodiscard]] LlmResult<net::http::HttpRequest> endpoint_url(const Json& body) const;
  // The chat URL, query included; also the endpoint of this provider's ProviderHttp errors.
  const std::string& url() const { return url_; }

  [[nodiscard]] Json build_chat_body(const CompletionRequest& request, bool stream) const;

  const std::string& resource_name() const { return resource_name_; }
  const std::string& deployment_name() const { return deployment_name_; }
  const std::string& api_version() const { return api_version_; }

  std::string model_id() const override { return deployment_name_; }
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_config_; }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return client_; }

 private:
  AzureOpenAiProvider() = default;

  // The names, endpoint and debug event of one chat call.
  openai_chat::ChatCall chat_call(const CompletionRequest& request, std::string_view debug_message) const;
  // The POST to the deployment with the key header and no body yet.
  net::http::HttpRequest keyed_post() const;
  // endpoint_url of build_chat_body's value, the body written straight to text.
  LlmResult<net::http::HttpRequest> chat_request(const CompletionRequest& request, bool stream) const;

  std::shared_ptr<net::http::HttpClient> client_;
  std::shared_ptr<const retry::RetryConfig> retry_config_;
  std::string api_key_;  // never logged, never in an error text
  std::string resource_name_;
  std::string deployment_name_;
  std::string api_version_;
  std::string url_;
};

}  // namespace travik::llm::providers
