// The shared road of the OpenAI-format chat calls: span, exchange, status mapping, parsing and cost.
#include "llm/providers/openai/openai_chat_call_internal.h"

#include "llm/completion_span.h"
#include "llm/pricing/registry.h"
#include "llm/providers/common/body_chunk_stream.h"
#include "llm/providers/openai/openai_wire_status_internal.h"
#include "llm/providers/openai/sse.h"
#include "llm/stream_chunk.h"

namespace travik::llm::providers::openai_chat {

// An unknown cost stays empty instead of becoming 0, so a caller can tell an unpriced model from a
// free answer.
std::optional<double> chat_cost(const CompletionResponse& response) {
  if (!response.usage) return std::nullopt;
  const auto pricing = pricing::lookup_pricing(response.model);
  if (!pricing) return std::nullopt;
  return pricing::completion_cost(*pricing, response.usage->prompt_tokens, response.usage->completion_tokens);
}

asio::awaitable<LlmResult<CompletionResponse>> complete_chat(ChatCall call, LlmResult<net::http::HttpRequest> request) {
  // Opened before the request is checked, so a request whose body could not be built still falls
  // within a span.
  CompletionSpan span(call.target, "llm.complete", call.provider, call.model);
  if (!request) co_return std::unexpected(request.error());
  TRAVIK_DEBUG(call.target, call.debug_message, call.debug_field);

  auto response = co_await call.client->send(std::move(*request));
  if (!response) co_return std::unexpected(response.error());
  // The status is judged before the body is parsed; otherwise an error reply would surface as an
  // unreadable completion. The key goes along so that it can be blanked out of the error text.
  if (auto error = status_error(call.provider, call.endpoint, *response, NotFoundAs::ModelNotFound, call.secret))
    co_return std::unexpected(*error);

  // The parse result is handed on unopened, so a body that cannot be read and an answer that
  // cannot be converted both come out as this one error.
  auto completion =
      openai_format::response_to_completion(openai_format::parse_chat_response(response->body), call.kind);
  if (!completion) co_return std::unexpected(completion.error());
  // No timing and null metadata: only the cost is added to what the answer says.
  completion->cost = chat_cost(*completion);
  // Recorded after the cost is set, so the span is given the priced response.
  span.record_response(*completion);
  co_return std::move(*completion);
}

// Only the head of the reply is awaited here. A failure up to that point is the function's own
// error, while later ones arrive as items of the returned stream.
asio::awaitable<LlmResult<CompletionStream>> open_chat_stream(ChatCall call,
                                                              LlmResult<net::http::HttpRequest> request) {
  CompletionSpan span(call.target, "llm.stream", call.provider, call.model);
  if (!request) co_return std::unexpected(request.error());
  TRAVIK_DEBUG(call.target, call.debug_message, call.debug_field);

  auto response = co_await call.client->send_streaming(std::move(*request));
  if (!response) co_return std::unexpected(response.error());
  if (auto error = co_await stream_status_error(call.provider, call.endpoint, *response, call.secret))
    co_return std::unexpected(*error);
  // The lambda borrows call from this coroutine's frame and moves the key out of it, so it has to
  // run before the coroutine finishes and no more than once.
  co_return open_answer_stream<sse::SseChunkStream>(
      *response, call.client->config(), [&call] { return whole_chat_answer(call.kind, std::move(call.secret)); });
}

// The returned reader owns its copy of the key, so it may outlive the call that made it. Each
// outcome is a vector of exactly one item, be it a chunk or an error.
WholeAnswerReader whole_chat_answer(openai_format::ChatProviderKind kind, std::string secret) {
  return [kind, secret = std::move(secret)](std::string_view body) -> std::vector<LlmResult<StreamChunk>> {
    // Looked for first, so that the service's own message is reported and not a complaint about
    // missing completion members.
    if (auto message = error_object_message(body, secret)) return {stream_error(std::move(*message))};
    auto completion = openai_format::response_to_completion(openai_format::parse_chat_response(body), kind);
    if (!completion) return {std::unexpected(std::move(completion.error()))};
    completion->cost = chat_cost(*completion);
    return {chunk_of_response(std::move(*completion))};
  };
}

}  // namespace travik::llm::providers::openai_chat
