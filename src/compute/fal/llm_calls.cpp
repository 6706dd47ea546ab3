// FalProvider's CompletionModel calls: one completion (direct POST or queued job) and one stream (the route's
// own OpenAI-format events, or a prompt application's "/stream" events).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/diag/diagnostics.h"
#include "base/json/record.h"
#include "compute/fal/fal_diag.h"
#include "compute/fal/fal_provider.h"
#include "compute/fal/llm_answers.h"
#include "compute/fal/llm_bodies.h"
#include "compute/fal/prompt_stream.h"
#include "llm/completion_span.h"
#include "llm/pricing/registry.h"
#include "llm/provider_http_error.h"
#include "llm/providers/openai/sse.h"

namespace travik::compute::fal {

namespace {

using llm::CompletionRequest;
using llm::CompletionResponse;
using llm::LlmResult;
using llm::TravikError;

// Gives no cost, rather than zero, when usage is missing or the model has no price entry. It looks
// up response.model, so that name must be final before the call.
std::optional<double> priced(const CompletionResponse& response) {
  if (!response.usage) return std::nullopt;
  const auto pricing = llm::pricing::lookup_pricing(response.model);
  if (!pricing) return std::nullopt;
  return llm::pricing::completion_cost(*pricing, response.usage->prompt_tokens, response.usage->completion_tokens);
}

// The JSON step can fail, so the request comes back as a result. The header is added after it, on
// the request that json() returns, because `bare` has been moved from by then.
LlmResult<net::http::HttpRequest> keyed_post(std::string url, const Json& body, const std::string& api_key) {
  net::http::HttpRequest bare;
  bare.method = net::http::HttpMethod::POST;
  bare.url = std::move(url);
  auto request = std::move(bare).json(body);
  if (!request) return std::unexpected(TravikError(request.error()));
  request->headers.emplace_back("Authorization", "Key " + api_key);
  return std::move(*request);
}

// Covers the two statuses that have their own error type. Any other status gives nullopt, and the
// caller must then build the general provider error itself.
std::optional<TravikError> status_failure(std::uint16_t status, const net::http::HeaderPairs& headers) {
  if (status == 401) return TravikError::auth("authentication failed");
  if (status == 429) return TravikError::rate_limit(llm::provider_error::retry_after_ms(headers));
  return std::nullopt;
}

}  // namespace

// The request is taken by value, so the coroutine frame owns it across the awaits. Both transports
// only have to fill `answer` and `timing`; parsing, model naming and pricing after the branch are
// common to them.
asio::awaitable<LlmResult<CompletionResponse>> FalProvider::complete(CompletionRequest request) {
  const std::string model = request.model ? *request.model : model_;
  llm::CompletionSpan span(kDiagTarget, "llm.complete", kProviderName, model);
  // Taken before the body is built, so locally measured times include that work as well as the
  // network call.
  const auto started = std::chrono::steady_clock::now();
  // The endpoint is worked out from the messages, and the same value must drive path, body and
  // parsing, since each family has its own answer shape.
  const FalLlmEndpoint endpoint = effective_endpoint(request.messages);
  const std::string path = endpoint.path();
  const Json body = body_for_endpoint(model_, request, endpoint);
  TRAVIK_DEBUG(kDiagTarget, "fal completion request", diag::field("endpoint", path));

  Json answer;
  llm::RequestTiming timing;
  if (transport_ == FalLlmTransport::Direct) {
    const std::string url = fmt::format("{}/{}", direct_base_url_, path);
    auto http_request = keyed_post(url, body, api_key_);
    if (!http_request) co_return std::unexpected(http_request.error());
    auto response = co_await http_client_->send(std::move(*http_request));
    if (!response) co_return std::unexpected(response.error());
    if (response->status < 200 || response->status >= 300) {
      // The specific errors come first, so that a 401 or 429 is not reported as a general provider
      // error.
      if (auto failure = status_failure(response->status, response->headers)) co_return std::unexpected(*failure);
      co_return std::unexpected(llm::provider_error::from_response(
          kProviderName, url, llm::provider_error::without_secret(*response, api_key_)));
    }
    // A success status does not guarantee JSON; a body that does not parse is reported as an
    // invalid response.
    auto parsed = json::from_json_text<Json>(response->body);
    if (!parsed) {
      co_return std::unexpected(TravikError::completion(
          llm::CompletionErrorKind::invalid_response(TravikError::serialization(parsed.error().display()).display())));
    }
    answer = std::move(*parsed);
    timing.execution_ms = llm::elapsed_ms(started);
    // There is no separate queue time on a direct call, so both figures are the same.
    timing.total_ms = timing.execution_ms;
  } else {
    auto wait = co_await submit_and_wait(queue_access(), path, body, std::nullopt, poll_interval_, 180);
    if (!wait) co_return std::unexpected(wait.error());
    answer = std::move(wait->output.get());
    timing = wait->timing;
    // A total supplied with the job's result is kept; the local clock only fills a gap.
    if (!timing.total_ms) timing.total_ms = llm::elapsed_ms(started);
  }

  auto response = parse_llm_response(model_, endpoint, answer, api_key_);
  if (!response) co_return std::unexpected(response.error());
  // The model the request named is the one that answered and the one it is priced by.
  response->model = model;
  response->timing = timing;
  // The span records a finish reason only when the reader found one, which the Responses and
  // embeddings readers never do.
  if (response->finish_reason) span.span().record({diag::field("finish_reason", *response->finish_reason)});
  // Has to follow the model assignment above, because the price is looked up by that name.
  response->cost = priced(*response);
  co_return std::move(*response);
}

// Opens the stream and returns it; events are read later by the caller. transport_ is not
// consulted, so streaming uses the direct base URL even for a provider set to the queue.
asio::awaitable<LlmResult<llm::CompletionStream>> FalProvider::stream(CompletionRequest request) {
  const std::string model = request.model ? *request.model : model_;
  llm::CompletionSpan span(kDiagTarget, "llm.stream", kProviderName, model);
  const FalLlmEndpoint endpoint = effective_endpoint(request.messages);
  const std::string path = endpoint.path();
  // Chooses between the two ways to stream: prompt applications get a "/stream" path and their
  // normal body, OpenAI-compatible routes keep their path and get a flag in the body. It also
  // decides which event reader is used at the end.
  const bool suffix = !endpoint.openai_compatible();
  // This check and the next return before any request is sent, so an unsupported family costs no
  // network call.
  if (endpoint.kind == FalLlmEndpoint::Kind::OpenAiResponses) {
    co_return std::unexpected(TravikError::unsupported(
        "fal: streaming is not available on the OpenAiResponses endpoint family; use complete() or the OpenAiChat "
        "family"));
  }
  if (endpoint.kind == FalLlmEndpoint::Kind::OpenAiEmbeddings) {
    co_return std::unexpected(
        TravikError::unsupported("fal: the OpenAiEmbeddings endpoint family answers with vectors and does not stream"));
  }
  TRAVIK_DEBUG(kDiagTarget, "fal streaming request", diag::field("endpoint", path),
               diag::display("strategy", suffix ? "StreamSuffix" : "SseInline"));

  Json body;
  std::string url;
  if (suffix) {
    body = body_for_endpoint(model_, request, endpoint);
    url = fmt::format("{}/{}/stream", direct_base_url_, path);
  } else {
    // Responses and embeddings have already returned, so the chat body is built directly here.
    body = build_chat_body(model_, request);
    body["stream"] = true;
    url = fmt::format("{}/{}", direct_base_url_, path);
  }
  auto http_request = keyed_post(url, body, api_key_);
  if (!http_request) co_return std::unexpected(http_request.error());
  auto response = co_await http_client_->send_streaming(std::move(*http_request));
  if (!response) co_return std::unexpected(response.error());
  // The status must be checked before the body is handed to an event reader. The error is built
  // from status and headers alone, and the streamed body is left unread.
  if (response->status < 200 || response->status >= 300) {
    if (auto failure = status_failure(response->status, response->headers)) co_return std::unexpected(*failure);
    co_return std::unexpected(
        llm::provider_error::from_status(kProviderName, url, response->status, response->headers));
  }
  if (suffix) co_return prompt_event_stream(std::move(response->body), api_key_);
  // The client's configured limit on the size of one event is passed on to the reader.
  co_return llm::providers::sse::SseChunkStream::open(std::move(response->body),
                                                      http_client_->config().max_stream_event_bytes);
}

}  // namespace travik::compute::fal
