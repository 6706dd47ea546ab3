/*
 * Runs chat completions against a configured service, either as one whole answer or as a stream.
 * Both calls take the same path: pick the model, open a span, build the body, wrap it with
 * chat_request, send it and check the status before touching the answer. They part after that,
 * with complete parsing, pricing and recording the response, and stream handing the open reply on
 * to be read chunk by chunk. Any failing step returns its error at once and skips the rest.
 */
#include "llm/providers/openai_compat/openai_compat_provider.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/diag/diagnostics.h"
#include "llm/completion.h"
#include "llm/completion_span.h"
#include "llm/providers/common/provider_client_internal.h"
#include "llm/providers/openai/openai_chat_body.h"
#include "llm/providers/openai/openai_chat_call_internal.h"
#include "llm/providers/openai/openai_format_response.h"
#include "llm/providers/openai/openai_wire_status_internal.h"
#include "llm/providers/openai/sse.h"
#include "llm/stream_chunk.h"
#include "net/url/redacted_url.h"

namespace travik::llm::providers {
namespace {

constexpr std::string_view kCompatTarget = "travik_llm::providers::openai_compat";

std::string chat_endpoint(const OpenAiCompatConfig& config) {
  return net::url::url_with_path(config.base_url, "/chat/completions");
}

// The POST both calls send: the body, then the auth header, the extra headers and the query parameters.
LlmResult<net::http::HttpRequest> chat_request(const OpenAiCompatConfig& config, std::string endpoint,
                                               std::string body) {
  net::http::HttpRequest request{net::http::HttpMethod::POST, std::move(endpoint), {}, {}, std::nullopt};
  auto with_body = std::move(request).json_text(std::move(body));
  // apply_auth needs a finished request, so a body failure is returned before the key or any
  // header is added.
  if (!with_body) return fail(with_body.error());
  return apply_auth(config, std::move(*with_body));
}

}  // namespace

// Each provider constructed from a configuration gets its own client, while copying a provider
// copies just the shared pointer.
OpenAiCompatProvider::OpenAiCompatProvider(OpenAiCompatConfig config)
    : config_(std::move(config)), client_(new_provider_client()) {}

OpenAiCompatProvider OpenAiCompatProvider::with_retry_config(retry::RetryConfig retry) const {
  OpenAiCompatProvider copy(*this);
  copy.retry_config_ = std::make_shared<const retry::RetryConfig>(retry);
  return copy;
}

std::string OpenAiCompatProvider::model_id() const { return config_.default_model; }

asio::awaitable<LlmResult<CompletionResponse>> OpenAiCompatProvider::complete(CompletionRequest request) {
  // The request's model wins over the default: with default "a" and a request naming "b", the span
  // and debug event say "b" while model_id() still returns "a".
  const std::string model = request.model.value_or(config_.default_model);
  CompletionSpan span(kCompatTarget, "llm.complete", config_.provider_name, model);
  std::string body = chat_body_text(config_.default_model, request, false, ChatDialect::OpenAiCompat);
  TRAVIK_DEBUG(kCompatTarget, "OpenAI-compat completion request", diag::field("provider", config_.provider_name),
               diag::field("model", model));
  // Kept as a named value because chat_request takes its own copy, and the status check after the
  // exchange still needs the URL.
  const std::string endpoint = chat_endpoint(config_);
  auto http_request = chat_request(config_, endpoint, std::move(body));
  if (!http_request) co_return fail(http_request.error());

  auto reply = co_await client_->send(std::move(*http_request));
  if (!reply) co_return fail(reply.error());
  // Checked before parsing, so an error reply is reported by its status and not as a malformed
  // completion.
  if (auto error = status_error(config_.provider_name, endpoint, *reply, NotFoundAs::ModelNotFound, config_.api_key))
    co_return fail(*error);

  auto response = openai_format::response_to_completion(openai_format::parse_chat_response(reply->body),
                                                        openai_format::ChatProviderKind::OpenAiCompat);
  if (!response) co_return fail(response.error());
  // The cost is filled in before record_response, so the span is given the priced response. Calls
  // that failed earlier never reach this point and close their span without one.
  response->cost = openai_chat::chat_cost(*response);
  span.record_response(*response);
  co_return std::move(*response);
}

asio::awaitable<LlmResult<CompletionStream>> OpenAiCompatProvider::stream(CompletionRequest request) {
  const std::string model = request.model.value_or(config_.default_model);
  // The span is a local of this coroutine, so it ends when the stream is handed back or the
  // opening fails; chunks read later fall outside it, and no response is recorded on it.
  CompletionSpan span(kCompatTarget, "llm.stream", config_.provider_name, model);
  std::string body = chat_body_text(config_.default_model, request, true, ChatDialect::OpenAiCompat);
  TRAVIK_DEBUG(kCompatTarget, "OpenAI-compat streaming request", diag::field("provider", config_.provider_name),
               diag::field("model", model));
  const std::string endpoint = chat_endpoint(config_);
  auto http_request = chat_request(config_, endpoint, std::move(body));
  if (!http_request) co_return fail(http_request.error());

  auto reply = co_await client_->send_streaming(std::move(*http_request));
  if (!reply) co_return fail(reply.error());
  // An error reply's body is dropped unread, except a 404's, which tells a wrong base URL from an unknown model.
  if (auto error = co_await stream_status_error(config_.provider_name, endpoint, *reply, config_.api_key))
    co_return fail(*error);
  co_return open_answer_stream<sse::SseChunkStream>(*reply, client_->config(), [this] {
    return openai_chat::whole_chat_answer(openai_format::ChatProviderKind::OpenAiCompat, config_.api_key);
  });
}

}  // namespace travik::llm::providers
