#pragma once
// FalProvider: the one client of the fal service. It runs compute jobs on fal's queue and chat completions,
// streams and embeddings on fal's LLM routes, with one API key and one shared HTTP client.
//
// Immutable once built and safe for any number of concurrent calls; copies (with_retry_config,
// with_poll_interval) share the HTTP client and the retry configuration. Held as std::shared_ptr; a call in
// flight needs the provider alive, so callers keep their share until it ends.
//
// Where requests go: queued work (compute jobs, prompt-family completions, embeddings) to the queue base
// URL (`FalOptions::base_url`, default https://queue.fal.run); direct completions and every stream to the
// direct base URL (TRAVIK_FAL_DIRECT_URL, default https://fal.run). The key is sent as "Authorization: Key
// {key}" and appears in no log record, error text or debug string.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/retry/retry_config.h"
#include "compute/fal/endpoint.h"
#include "compute/fal/fal_options.h"
#include "compute/fal/queue.h"
#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/http/http_client.h"

namespace travik::compute::fal {

class FalEmbeddingModel;

inline constexpr std::string_view kDefaultQueueBaseUrl = "https://queue.fal.run";
inline constexpr std::string_view kDefaultDirectBaseUrl = "https://fal.run";
// The environment variable that replaces the direct base URL (gateways, tests).
inline constexpr std::string_view kDirectBaseUrlVariable = "TRAVIK_FAL_DIRECT_URL";
// The environment variable that replaces the queue poll interval, in whole milliseconds (tests, examples).
inline constexpr std::string_view kPollIntervalVariable = "TRAVIK_FAL_POLL_MS";
inline constexpr std::string_view kDefaultLlmModel = "anthropic/claude-sonnet-4.5";

class FalProvider : public llm::CompletionModel {
 public:
  // Resolves the key (options, else FAL_KEY; Auth error when neither is set and non-empty), builds the
  // client (60 s request, 10 s connect, no user agent) and picks the endpoint family and transport.
  [[nodiscard]] static llm::LlmResult<FalProvider> from_options(const FalOptions& options);

  // A copy with the endpoint promoted to its enterprise variant and the transport recomputed.
  [[nodiscard]] FalProvider promote_enterprise() const;
  // A copy carrying `retry` as its retry configuration.
  [[nodiscard]] FalProvider with_retry_config(retry::RetryConfig retry) const;
  // A copy that polls the queue every `interval` (1 s otherwise). Tests poll every millisecond.
  [[nodiscard]] FalProvider with_poll_interval(std::chrono::nanoseconds interval) const;
  // A copy sending direct requests and streams to `url` instead.
  [[nodiscard]] FalProvider with_direct_base_url(std::string url) const;

  const std::string& queue_base_url() const { return queue_base_url_; }
  const std::string& direct_base_url() const { return direct_base_url_; }
  const FalLlmEndpoint& endpoint() const { return endpoint_; }
  FalLlmTransport transport() const { return transport_; }
  bool auto_route_modality() const { return auto_route_modality_; }
  std::chrono::nanoseconds poll_interval() const { return poll_interval_; }
  QueueAccess queue_access() const { return {api_key_, queue_base_url_, http_client_}; }

  // The family one request uses (see effective_endpoint in endpoint.h).
  FalLlmEndpoint effective_endpoint(const std::vector<llm::ChatMessage>& messages) const;

  // The embedding model sharing this provider's key, queue, client, retry configuration and poll interval:
  // "openai/text-embedding-3-small", 1536 dimensions.
  [[nodiscard]] FalEmbeddingModel embedding_model() const;

  // CompletionModel.
  std::string model_id() const override { return model_; }
  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest request) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_config_; }
  std::shared_ptr<llm::http::HttpClient> http_client() const override { return http_client_; }

 private:
  FalProvider() = default;

  std::string api_key_;
  std::string queue_base_url_;
  std::shared_ptr<llm::http::HttpClient> http_client_;
  std::string model_;
  std::string direct_base_url_;
  FalLlmTransport transport_ = FalLlmTransport::Direct;
  FalLlmEndpoint endpoint_;
  std::shared_ptr<const retry::RetryConfig> retry_config_;
  bool auto_route_modality_ = true;
  std::chrono::nanoseconds poll_interval_ = std::chrono::seconds(1);
};

}  // namespace travik::compute::fal
