/*
 * Binds a key, base URL, model name and vector length to a shared HTTP client and turns texts into
 * an authorized embeddings request. Creation settles every default up front, so a call only
 * assembles the request and leaves sending, status mapping and length checks to post_embeddings.
 * The declared length is used twice per call: to decide whether the service is asked for it, and
 * to check the vectors that come back.
 */
#include "llm/providers/openai/openai_embedding_model.h"

#include <nlohmann/json.hpp>

#include "llm/providers/common/api_key.h"
#include "llm/providers/common/provider_client_internal.h"
#include "llm/providers/openai/openai_api_root.h"
#include "llm/providers/openai/openai_embedding_wire.h"
#include "net/url/redacted_url.h"

namespace travik::llm::providers {

// The key is resolved while the options are still whole; only afterwards are the URL and model
// moved out of them.
LlmResult<std::shared_ptr<OpenAiEmbeddingModel>> OpenAiEmbeddingModel::create(ProviderOptions options,
                                                                              std::optional<std::size_t> dimensions) {
  auto key = resolve_api_key("openai", options);
  if (!key) return fail(key.error());
  std::string base_url = options.base_url ? std::move(*options.base_url) : std::string(kOpenAiApiRoot);
  std::string model = options.model ? std::move(*options.model) : std::string("text-embedding-3-small");
  // The constructor is private, which std::make_shared cannot reach, hence the plain new. The
  // default length does not depend on the model: "text-embedding-3-large" without a given length
  // is declared as 1536, and embed then asks for 1536.
  return std::shared_ptr<OpenAiEmbeddingModel>(new OpenAiEmbeddingModel(std::move(*key), std::move(base_url),
                                                                        std::move(model), new_provider_client(),
                                                                        dimensions.value_or(kDefaultDimensions)));
}

// This model keeps its own policy, since the new one is set on the copy alone, before anyone else
// can hold it.
std::shared_ptr<OpenAiEmbeddingModel> OpenAiEmbeddingModel::with_retry_config(retry::RetryConfig config) const {
  auto copy = std::shared_ptr<OpenAiEmbeddingModel>(
      new OpenAiEmbeddingModel(api_key_, base_url_, model_, client_, dimensions_));
  copy->retry_config_ = std::make_shared<const retry::RetryConfig>(config);
  return copy;
}

OpenAiEmbeddingModel::OpenAiEmbeddingModel(std::string api_key, std::string base_url, std::string model,
                                           std::shared_ptr<net::http::HttpClient> client, std::size_t dimensions)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      client_(std::move(client)),
      dimensions_(dimensions) {}

// The coroutine reads the members through this, so the model must stay alive while the call runs.
asio::awaitable<LlmResult<EmbeddingResponse>> OpenAiEmbeddingModel::embed(std::vector<std::string> texts) {
  net::http::HttpRequest request;
  request.method = net::http::HttpMethod::POST;
  request.url = net::url::url_with_path(base_url_, "/embeddings");
  request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  // Attaching the body consumes the request and can fail, in which case nothing is sent.
  auto with_body =
      std::move(request).json(embedding_body(std::move(texts), model_, requested_dimensions(model_, dimensions_)));
  if (!with_body) co_return fail(std::move(with_body.error()));
  // The key is passed a second time as the secret to blank out of error bodies.
  co_return co_await post_embeddings(client_, std::move(*with_body), "openai", EmbeddingDialect::OpenAi, dimensions_,
                                     api_key_);
}

}  // namespace travik::llm::providers
