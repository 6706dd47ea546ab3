// The shared road of the OpenAI-format chat calls: span, exchange, status mapping, parsing and cost.
#include "llm/providers/openai_chat_call_internal.h"

#include <chrono>

#include "base/utf8.h"
#include "llm/pricing/registry.h"
#include "llm/provider_http_error.h"
#include "llm/providers/sse.h"
#include "llm/stream_chunk.h"

namespace travik::llm::providers::openai_chat {
namespace {

// Both ends count: 200 and 299 pass, 300 does not, so a redirect status that reaches this code is
// treated as an error.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The statuses whose error does not depend on the body; none for the rest.
std::optional<TravikError> fixed_status_error(std::uint16_t status, const http::HeaderPairs& headers) {
  // Used by both the complete and the streaming path, so these two statuses give the same errors
  // whether or not a body is at hand.
  if (status == 401) return TravikError::auth("authentication failed");
  if (status == 429) return TravikError::rate_limit(provider_error::retry_after_ms(headers));
  return std::nullopt;
}

}  // namespace

http::HttpClientConfig provider_client_config() {
  return {std::chrono::seconds(60), std::chrono::seconds(10), std::nullopt};
}

// Maps a response whose body is already read; nullopt means success. The fixed statuses are tried
// first, so a 401 body never reaches the error text, while a 404 carries its body as the message,
// decoded lossily because it may hold invalid UTF-8.
std::optional<TravikError> status_error(const ChatCall& call, const http::HttpResponse& response) {
  if (is_success(response.status)) return std::nullopt;
  if (auto fixed = fixed_status_error(response.status, response.headers)) return fixed;
  if (response.status == 404)
    return TravikError::completion(CompletionErrorKind::model_not_found(decode_utf8_lossy(response.body)));
  return provider_error::from_response(call.provider, call.endpoint, response);
}

// The streaming counterpart of status_error, working from status and headers alone. It checks in
// the same order; keep the two in step so that a status is classified alike on both paths.
std::optional<TravikError> head_status_error(const ChatCall& call, std::uint16_t status,
                                             const http::HeaderPairs& headers) {
  if (is_success(status)) return std::nullopt;
  if (auto fixed = fixed_status_error(status, headers)) return fixed;
  // The body is never read before the stream is handed out, so the text cannot come from it.
  if (status == 404) return TravikError::completion(CompletionErrorKind::model_not_found("model not found"));
  return provider_error::from_status(call.provider, call.endpoint, status, headers);
}

// Priced by the model the response names, not the one in the call. Missing usage or an unlisted
// model gives nullopt, which keeps an unknown cost apart from a cost of zero.
std::optional<double> chat_cost(const CompletionResponse& response) {
  if (!response.usage) return std::nullopt;
  const auto pricing = pricing::lookup_pricing(response.model);
  if (!pricing) return std::nullopt;
  return pricing::completion_cost(*pricing, response.usage->prompt_tokens, response.usage->completion_tokens);
}

// The parameters are taken by value because a coroutine's frame keeps its own copies, which stay
// valid across each co_await; references could dangle while it is suspended.
asio::awaitable<LlmResult<CompletionResponse>> complete_chat(ChatCall call, LlmResult<http::HttpRequest> request) {
  diag::Span span(diag::Level::info, call.target, "llm.complete",
                  {diag::field("provider", call.provider), diag::field("model", call.model)});
  // A request that could not be built arrives here as an error and is returned before anything is
  // sent.
  if (!request) co_return std::unexpected(request.error());
  TRAVIK_DEBUG(call.target, call.debug_message, call.debug_field);

  auto response = co_await call.client->send(std::move(*request));
  if (!response) co_return std::unexpected(response.error());
  if (auto error = status_error(call, *response)) co_return std::unexpected(*error);

  auto completion =
      openai_format::response_to_completion(openai_format::parse_chat_response(response->body), call.kind);
  if (!completion) co_return std::unexpected(completion.error());
  // No timing and null metadata: only the cost is added to what the answer says.
  completion->cost = chat_cost(*completion);
  co_return std::move(*completion);
}

asio::awaitable<LlmResult<CompletionStream>> open_chat_stream(ChatCall call, LlmResult<http::HttpRequest> request) {
  diag::Span span(diag::Level::info, call.target, "llm.stream",
                  {diag::field("provider", call.provider), diag::field("model", call.model)});
  if (!request) co_return std::unexpected(request.error());
  TRAVIK_DEBUG(call.target, call.debug_message, call.debug_field);

  auto response = co_await call.client->send_streaming(std::move(*request));
  if (!response) co_return std::unexpected(response.error());
  if (auto error = head_status_error(call, response->status, response->headers)) co_return std::unexpected(*error);
  // From here on the stream owns the body, and later failures arrive as its items rather than as
  // this call's result. The span is a local, so it ends with this coroutine and does not cover the
  // reading of chunks.
  co_return sse::SseChunkStream::open(std::move(response->body));
}

}  // namespace travik::llm::providers::openai_chat
