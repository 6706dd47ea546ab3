/*
 * Talks to OpenAI's chat endpoint, leaving the exchange itself to the shared openai_chat
 * functions. create resolves the key, builds the HTTP client and fills in the default URL and
 * model. Each call then builds its body, describes itself in a ChatCall (client, names, URL, log
 * text) and passes that on with the encoded request. The two calls differ in the stream flag, the
 * log text and the function they await.
 */
#include "llm/providers/openai_provider.h"

#include <nlohmann/json.hpp>

#include "llm/http/default_http_client.h"
#include "llm/providers/api_key.h"
#include "llm/providers/openai_chat_body.h"
#include "llm/providers/openai_chat_call_internal.h"
#include "llm/stream_chunk.h"

namespace travik::llm::providers {
namespace {

constexpr std::string_view kProvider = "openai";
constexpr std::string_view kTarget = "travik_llm::providers::openai";

}  // namespace

LlmResult<std::shared_ptr<OpenAiProvider>> OpenAiProvider::create(ProviderOptions options) {
  // The options must be read here before their strings are moved out below. A missing key also
  // ends the call before a client is built.
  auto key = resolve_api_key(kProvider, options);
  if (!key) return std::unexpected(key.error());
  auto client = http::DefaultHttpClient::with_config(openai_chat::provider_client_config());
  if (!client) return std::unexpected(client.error());
  std::string base_url = options.base_url ? std::move(*options.base_url) : std::string(kDefaultBaseUrl);
  std::string model = options.model ? std::move(*options.model) : std::string(kDefaultModel);
  return std::shared_ptr<OpenAiProvider>(
      new OpenAiProvider(std::move(*key), std::move(base_url), std::move(model), std::move(*client)));
}

// The new provider repeats the key, URL and model and shares the client; only its retry setting
// differs, and this object stays as it was.
std::shared_ptr<OpenAiProvider> OpenAiProvider::with_retry_config(RetryConfig config) const {
  auto copy = std::shared_ptr<OpenAiProvider>(new OpenAiProvider(api_key_, base_url_, model_, client_));
  copy->retry_config_ = std::make_shared<const RetryConfig>(config);
  return copy;
}

Json OpenAiProvider::build_chat_body(std::string_view default_model, const CompletionRequest& request, bool stream) {
  // The qualifier is needed: inside the class the member's own name hides the namespace function,
  // which takes the dialect as a fourth argument.
  return providers::build_chat_body(default_model, request, stream, ChatDialect::OpenAi);
}

// No slash handling: a base URL ending in "/" gives "//chat/completions", as the caller wrote it.
std::string OpenAiProvider::chat_url() const { return base_url_ + "/chat/completions"; }

LlmResult<http::HttpRequest> OpenAiProvider::chat_request(const Json& body) const {
  http::HttpRequest request;
  request.method = http::HttpMethod::POST;
  request.url = chat_url();
  request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  return std::move(request).json(body);
}

asio::awaitable<LlmResult<CompletionResponse>> OpenAiProvider::complete(CompletionRequest request) {
  const Json body = build_chat_body(model_, request, false);
  // Reading the model name throws if the body has no "model" entry or it is not a string, so
  // build_chat_body has to write one. The body stays in the coroutine frame until the awaited call
  // is done.
  openai_chat::ChatCall call{client_,
                             kProvider,
                             kTarget,
                             request.model.value_or(model_),
                             chat_url(),
                             openai_format::ChatProviderKind::OpenAi,
                             "OpenAI completion request",
                             diag::field("model", body.at("model").get_ref<const std::string&>())};
  // An encoding failure is not checked here: chat_request's result is passed on whole, error or
  // request, for complete_chat to deal with.
  co_return co_await openai_chat::complete_chat(std::move(call), chat_request(body));
}

asio::awaitable<LlmResult<CompletionStream>> OpenAiProvider::stream(CompletionRequest request) {
  const Json body = build_chat_body(model_, request, true);
  openai_chat::ChatCall call{client_,
                             kProvider,
                             kTarget,
                             request.model.value_or(model_),
                             chat_url(),
                             openai_format::ChatProviderKind::OpenAi,
                             "OpenAI streaming request",
                             diag::field("model", body.at("model").get_ref<const std::string&>())};
  co_return co_await openai_chat::open_chat_stream(std::move(call), chat_request(body));
}

}  // namespace travik::llm::providers
