/*
 * Turns a CompletionRequest into a chat POST and hands it to the openai_chat operations that run
 * it. complete() and stream() each derive two things from the request: chat_call gathers the
 * client, names and endpoint, while chat_request builds the HTTP request with the key and body.
 * Both take the URL from chat_url and use model_ as the default model. Calls may share one
 * provider, so its methods read the fields without changing them.
 */
#include "llm/providers/openai/openai_provider.h"

#include <nlohmann/json.hpp>

#include "llm/providers/common/api_key.h"
#include "llm/providers/common/provider_client_internal.h"
#include "llm/providers/openai/openai_api_root.h"
#include "llm/providers/openai/openai_chat_body.h"
#include "llm/providers/openai/openai_chat_call_internal.h"
#include "llm/stream_chunk.h"
#include "net/url/redacted_url.h"

namespace travik::llm::providers {
namespace {

constexpr std::string_view kProvider = "openai";
constexpr std::string_view kTarget = "travik_llm::providers::openai";

}  // namespace

LlmResult<std::shared_ptr<OpenAiProvider>> OpenAiProvider::create(ProviderOptions options) {
  // The key is resolved while options is still whole, since the next two lines move strings out of
  // it.
  auto key = resolve_api_key(kProvider, options);
  if (!key) return std::unexpected(key.error());
  std::string base_url = options.base_url ? std::move(*options.base_url) : std::string(kOpenAiApiRoot);
  std::string model = options.model ? std::move(*options.model) : std::string(kDefaultModel);
  return std::shared_ptr<OpenAiProvider>(
      new OpenAiProvider(std::move(*key), std::move(base_url), std::move(model), new_provider_client()));
}

std::shared_ptr<OpenAiProvider> OpenAiProvider::with_retry_config(retry::RetryConfig config) const {
  auto copy = std::shared_ptr<OpenAiProvider>(new OpenAiProvider(api_key_, base_url_, model_, client_));
  // The constructor leaves retry_config_ null, so a provider straight from create() reports no
  // policy. It is set here before the copy is handed out, and this provider keeps its own.
  copy->retry_config_ = std::make_shared<const retry::RetryConfig>(config);
  return copy;
}

Json OpenAiProvider::build_chat_body(std::string_view default_model, const CompletionRequest& request, bool stream) {
  // Qualified, because the bare name would find this static member and not the free function.
  return providers::build_chat_body(default_model, request, stream, ChatDialect::OpenAi);
}

// No slash handling: a base URL ending in "/" gives "//chat/completions", as the caller wrote it.
std::string OpenAiProvider::chat_url() const { return net::url::url_with_path(base_url_, "/chat/completions"); }

net::http::HttpRequest OpenAiProvider::keyed_post(std::string url) const {
  net::http::HttpRequest request;
  request.method = net::http::HttpMethod::POST;
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  return request;
}

LlmResult<net::http::HttpRequest> OpenAiProvider::post_json(std::string url, const Json& body) const {
  return keyed_post(std::move(url)).json(body);
}

LlmResult<net::http::HttpRequest> OpenAiProvider::chat_request(const CompletionRequest& request, bool stream) const {
  return keyed_post(chat_url()).json_text(chat_body_text(model_, request, stream, ChatDialect::OpenAi));
}

openai_chat::ChatCall OpenAiProvider::chat_call(const CompletionRequest& request,
                                                std::string_view debug_message) const {
  std::string model = request.model.value_or(model_);  // the model the body asks for
  // Built before the return: a braced list is evaluated left to right, so model would already be
  // moved from when the field's entry is reached.
  diag::Field model_field = diag::field("model", model);
  return {client_,       kProvider,
          kTarget,       std::move(model),
          chat_url(),    openai_format::ChatProviderKind::OpenAi,
          debug_message, std::move(model_field),
          api_key_};
}

// Not coroutines of their own: the call's operation owns all it needs (the client, the names, the request), so
// it is handed out as it is, without a frame around it to allocate and resume.
asio::awaitable<LlmResult<CompletionResponse>> OpenAiProvider::complete(CompletionRequest request) {
  // Both arguments only read request: C++ does not fix which is evaluated first, so moving it into
  // one could empty it for the other. A request that failed to build is passed on as its
  // LlmResult.
  return openai_chat::complete_chat(chat_call(request, "OpenAI completion request"), chat_request(request, false));
}

asio::awaitable<LlmResult<CompletionStream>> OpenAiProvider::stream(CompletionRequest request) {
  return openai_chat::open_chat_stream(chat_call(request, "OpenAI streaming request"), chat_request(request, true));
}

}  // namespace travik::llm::providers
