// Anthropic Messages calls: the request, the status mapping, the reply and the event stream.
#include "llm/providers/anthropic/anthropic_provider.h"

#include <nlohmann/json.hpp>

#include "base/diag/diagnostics.h"
#include "llm/completion_span.h"
#include "llm/providers/anthropic/anthropic_body.h"
#include "llm/providers/anthropic/anthropic_response.h"
#include "llm/providers/anthropic/anthropic_stream.h"
#include "llm/providers/common/api_key.h"
#include "llm/providers/common/provider_client_internal.h"
#include "llm/providers/openai/openai_chat_call_internal.h"
#include "llm/providers/openai/openai_wire_status_internal.h"
#include "llm/stream_chunk.h"

namespace travik::llm::providers {
namespace {

constexpr std::string_view kProvider = "anthropic";
constexpr std::string_view kTarget = "travik_llm::providers::anthropic";

// Needs a body whose "model" is a string, as build_messages_body always writes it; at() and
// get_ref() throw otherwise.
diag::Field body_model(const Json& body) {
  return diag::field("model", body.at("model").get_ref<const std::string&>());
}

}  // namespace

LlmResult<std::shared_ptr<AnthropicProvider>> AnthropicProvider::create(ProviderOptions options) {
  // The key is resolved while the options are still whole, since the lines below move strings out
  // of them. A failure here ends creation before any client is made.
  auto key = resolve_api_key(kProvider, options);
  if (!key) return std::unexpected(key.error());
  std::string base_url = options.base_url ? std::move(*options.base_url) : std::string(kDefaultBaseUrl);
  std::string model = options.model ? std::move(*options.model) : std::string(kDefaultModel);
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  return std::shared_ptr<AnthropicProvider>(
      new AnthropicProvider(std::move(*key), std::move(base_url), std::move(model), new_provider_client()));
}

// The policy is set on the copy before anyone else can see it, so a provider already shared
// between calls never changes. The copy keeps the same key, base URL and default model.
std::shared_ptr<AnthropicProvider> AnthropicProvider::with_retry_config(retry::RetryConfig config) const {
  auto copy = std::shared_ptr<AnthropicProvider>(new AnthropicProvider(api_key_, base_url_, model_, client_));
  copy->retry_config_ = std::make_shared<const retry::RetryConfig>(config);
  return copy;
}

Json AnthropicProvider::build_messages_body(std::string_view default_model, const CompletionRequest& request,
                                            bool stream) {
  // The namespace qualifier matters: without it the name would find this static method and call
  // itself without end.
  return anthropic::build_messages_body(default_model, request, stream);
}

LlmResult<net::http::HttpRequest> AnthropicProvider::apply_headers(const Json& body) const {
  net::http::HttpRequest request;
  request.method = net::http::HttpMethod::POST;
  request.url = messages_url();
  request.headers.emplace_back("x-api-key", api_key_);
  request.headers.emplace_back("anthropic-version", std::string(kApiVersion));
  // The request is given up to json(), whose result, with the body attached or an error, is
  // returned directly.
  return std::move(request).json(body);
}

// The request is taken by value so that it lives in the coroutine frame and does not depend on the
// caller's object across the awaits.
asio::awaitable<LlmResult<CompletionResponse>> AnthropicProvider::complete(CompletionRequest request) {
  CompletionSpan span(kTarget, "llm.complete", kProvider, request.model.value_or(model_));
  const Json body = build_messages_body(model_, request, false);
  // Only the model name is attached to this diagnostic, not the messages.
  TRAVIK_DEBUG(kTarget, "Anthropic completion request", body_model(body));
  auto http_request = apply_headers(body);
  if (!http_request) co_return std::unexpected(http_request.error());

  auto response = co_await client_->send(std::move(*http_request));
  if (!response) co_return std::unexpected(response.error());
  // The status is judged before the body is parsed, so an error reply is reported by its status
  // and not as an unreadable completion.
  if (auto error = status_error(kProvider, messages_url(), *response, NotFoundAs::ModelNotFound, api_key_))
    co_return std::unexpected(*error);

  auto completion = anthropic::parse_messages_response(response->body);
  if (!completion) co_return std::unexpected(completion.error());
  // No timing and null metadata: only the cost is added to what the reply says.
  completion->cost = openai_chat::chat_cost(*completion);
  // Recorded after the cost is set, so the span is given the finished response. Calls that fail
  // earlier return without recording one.
  span.record_response(*completion);
  co_return std::move(*completion);
}

asio::awaitable<LlmResult<CompletionStream>> AnthropicProvider::stream(CompletionRequest request) {
  CompletionSpan span(kTarget, "llm.stream", kProvider, request.model.value_or(model_));
  const Json body = build_messages_body(model_, request, true);
  TRAVIK_DEBUG(kTarget, "Anthropic streaming request", body_model(body));
  auto http_request = apply_headers(body);
  if (!http_request) co_return std::unexpected(http_request.error());

  auto response = co_await client_->send_streaming(std::move(*http_request));
  if (!response) co_return std::unexpected(response.error());
  // The body is never read before the stream is handed out.
  if (response->status == 404)
    co_return std::unexpected(TravikError::completion(CompletionErrorKind::model_not_found("streaming error")));
  // A 404 has already returned above; this works from the status and headers alone, leaving the
  // body unread.
  if (auto error = head_status_error(kProvider, messages_url(), response->status, response->headers))
    co_return std::unexpected(*error);
  co_return open_answer_stream<anthropic::AnthropicEventStream>(*response, client_->config(), [this] {
    // The reader holds its own copy of the key instead of a pointer to the provider, so it does
    // not need the provider to stay alive.
    return WholeAnswerReader([secret = api_key_](std::string_view body) -> std::vector<LlmResult<StreamChunk>> {
      // An error object is looked for first, because parsing it as a Messages reply would hide the
      // service's message behind a parse error.
      if (auto message = error_object_message(body, secret)) return {stream_error(std::move(*message))};
      auto completion = anthropic::parse_messages_response(body);
      if (!completion) return {std::unexpected(std::move(completion.error()))};
      completion->cost = openai_chat::chat_cost(*completion);
      // The complete reply becomes a single chunk, priced the same way as in complete().
      return {chunk_of_response(std::move(*completion))};
    });
  });
}

}  // namespace travik::llm::providers
