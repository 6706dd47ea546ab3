/*
 * Builds a provider from caller options, environment variables and built-in defaults, and derives
 * variants of it. from_options resolves the key first, then fills in the URLs, model and poll
 * interval, and settles the endpoint family before the transport that depends on it. The with_
 * methods and promote_enterprise change a copy, which goes on sharing the HTTP client.
 */
#include "compute/fal/fal_provider.h"

#include <charconv>

#include "base/env.h"
#include "compute/fal/embedding_model.h"
#include "llm/providers/common/api_key.h"
#include "llm/providers/common/provider_client_internal.h"

namespace travik::compute::fal {

namespace {

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

llm::LlmResult<FalProvider> FalProvider::from_options(const FalOptions& options) {
  llm::providers::ProviderOptions key_options;
  key_options.api_key = options.api_key;
  auto key = llm::providers::resolve_api_key("fal", key_options);
  if (!key) return std::unexpected(key.error());

  FalProvider provider;
  provider.api_key_ = std::move(*key);
  provider.http_client_ = llm::providers::new_provider_client();
  provider.queue_base_url_ = without_trailing_slashes(options.base_url.value_or(std::string(kDefaultQueueBaseUrl)));
  // An empty variable counts as unset and leaves the default in place.
  auto direct = env_value(kDirectBaseUrlVariable);
  provider.direct_base_url_ =
      without_trailing_slashes(direct && !direct->empty() ? *direct : std::string(kDefaultDirectBaseUrl));
  provider.model_ = options.model.value_or(std::string(kDefaultLlmModel));
  // The whole value has to parse as an unsigned number. "250" gives 250 ms, while "250ms", "-5" or
  // an empty value is ignored and the one-second default stays.
  if (auto poll = env_value(kPollIntervalVariable)) {
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(poll->data(), poll->data() + poll->size(), ms);
    if (ec == std::errc() && end == poll->data() + poll->size())
      provider.poll_interval_ = std::chrono::milliseconds(ms);
  }
  provider.auto_route_modality_ = options.auto_route_modality;

  using Kind = FalLlmEndpoint::Kind;
  // With no family chosen the start is OpenAiChat over Direct. If enterprise is also set,
  // promotion turns that into AnyLlm with enterprise over Queue and logs the promotion warning.
  if (!options.endpoint) {
    provider.endpoint_ = FalLlmEndpoint::of(Kind::OpenAiChat);
    provider.transport_ = FalLlmTransport::Direct;
    if (options.enterprise) return provider.promote_enterprise();
    return provider;
  }
  // With an explicit choice the family is kept as given: the enterprise option reaches OpenRouter
  // and AnyLlm, and no promotion takes place.
  switch (*options.endpoint) {
    case FalLlmEndpointKind::OpenAiChat: provider.endpoint_ = FalLlmEndpoint::of(Kind::OpenAiChat); break;
    case FalLlmEndpointKind::OpenAiResponses: provider.endpoint_ = FalLlmEndpoint::of(Kind::OpenAiResponses); break;
    case FalLlmEndpointKind::OpenAiEmbeddings: provider.endpoint_ = FalLlmEndpoint::of(Kind::OpenAiEmbeddings); break;
    case FalLlmEndpointKind::OpenRouter:
      provider.endpoint_ = FalLlmEndpoint::of(Kind::OpenRouter, options.enterprise);
      break;
    case FalLlmEndpointKind::AnyLlm: provider.endpoint_ = FalLlmEndpoint::of(Kind::AnyLlm, options.enterprise); break;
  }
  provider.transport_ = transport_for(provider.endpoint_);
  return provider;
}

FalProvider FalProvider::promote_enterprise() const {
  FalProvider copy = *this;
  copy.endpoint_ = fal::promote_enterprise(endpoint_);
  // Computed from the promoted endpoint, because promotion can move a direct family to the queue.
  copy.transport_ = transport_for(copy.endpoint_);
  return copy;
}

FalProvider FalProvider::with_retry_config(retry::RetryConfig retry) const {
  FalProvider copy = *this;
  copy.retry_config_ = std::make_shared<const retry::RetryConfig>(std::move(retry));
  return copy;
}

FalProvider FalProvider::with_poll_interval(std::chrono::nanoseconds interval) const {
  FalProvider copy = *this;
  copy.poll_interval_ = interval;
  return copy;
}

FalProvider FalProvider::with_direct_base_url(std::string url) const {
  FalProvider copy = *this;
  copy.direct_base_url_ = without_trailing_slashes(std::move(url));
  return copy;
}

FalLlmEndpoint FalProvider::effective_endpoint(const std::vector<llm::ChatMessage>& messages) const {
  // The fal:: qualifier selects the free function; inside the class, the unqualified name finds
  // this member instead.
  return fal::effective_endpoint(endpoint_, auto_route_modality_, messages);
}

// Independent of the chat model in `model_`. The result holds its own copy of the queue access and
// interval, so provider copies made later do not affect it.
FalEmbeddingModel FalProvider::embedding_model() const {
  return FalEmbeddingModel(queue_access(), "openai/text-embedding-3-small", 1536, poll_interval_, retry_config_);
}

}  // namespace travik::compute::fal
