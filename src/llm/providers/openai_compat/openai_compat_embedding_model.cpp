/*
 * Sends a batch of texts to the embeddings endpoint of a configured service and hands the exchange
 * to post_embeddings. A model starts either from a full configuration or from a preset name that
 * resolves to configuration, model and dimensions; both paths end in create, which gives the model
 * a new HTTP client. After that embed only reads the members, and with_retry_config makes a second
 * model instead of changing this one.
 */
#include "llm/providers/openai_compat/openai_compat_embedding_model.h"

#include <nlohmann/json.hpp>

#include "llm/providers/common/provider_client_internal.h"
#include "llm/providers/openai/openai_embedding_wire.h"
#include "llm/providers/openai_compat/presets.h"
#include "net/url/redacted_url.h"

namespace travik::llm::providers {

std::shared_ptr<OpenAiCompatEmbeddingModel> OpenAiCompatEmbeddingModel::create(OpenAiCompatConfig config,
                                                                               std::string model,
                                                                               std::size_t dimensions) {
  // Plain `new` is used because the constructor is private and std::make_shared could not reach
  // it.
  return std::shared_ptr<OpenAiCompatEmbeddingModel>(
      new OpenAiCompatEmbeddingModel(std::move(config), std::move(model), new_provider_client(), dimensions));
}

LlmResult<std::shared_ptr<OpenAiCompatEmbeddingModel>> OpenAiCompatEmbeddingModel::from_preset(
    std::string_view name, ProviderOptions options) {
  auto preset = embedding_preset_config(name, options);
  if (!preset) return fail(preset.error());
  return create(std::move(preset->config), std::move(preset->model), preset->dimensions);
}

OpenAiCompatEmbeddingModel::OpenAiCompatEmbeddingModel(OpenAiCompatConfig config, std::string model,
                                                       std::shared_ptr<net::http::HttpClient> client,
                                                       std::size_t dimensions)
    : config_(std::move(config)), model_(std::move(model)), client_(std::move(client)), dimensions_(dimensions) {}

std::shared_ptr<OpenAiCompatEmbeddingModel> OpenAiCompatEmbeddingModel::with_retry_config(
    retry::RetryConfig retry) const {
  auto copy = std::shared_ptr<OpenAiCompatEmbeddingModel>(
      new OpenAiCompatEmbeddingModel(config_, model_, client_, dimensions_));
  // Set on the copy before it is handed out, as the constructor takes no retry policy; this model
  // keeps its own.
  copy->retry_config_ = std::make_shared<const retry::RetryConfig>(retry);
  return copy;
}

asio::awaitable<LlmResult<EmbeddingResponse>> OpenAiCompatEmbeddingModel::embed(std::vector<std::string> texts) {
  net::http::HttpRequest request;
  request.method = net::http::HttpMethod::POST;
  request.url = net::url::url_with_path(config_.base_url, "/embeddings");
  auto with_body =
      std::move(request).json(embedding_body(std::move(texts), model_, requested_dimensions(model_, dimensions_)));
  // A body that cannot be built ends the call here, before anything is sent.
  if (!with_body) co_return fail(std::move(with_body.error()));
  co_return co_await post_embeddings(client_, apply_auth(config_, std::move(*with_body)), config_.provider_name,
                                     EmbeddingDialect::OpenAiCompat, dimensions_, config_.api_key);
}

}  // namespace travik::llm::providers
