/*
 * Runs chat completions, whole or streamed, against the service an OpenAiCompatConfig describes.
 * Both calls build a JSON body, turn it into an authenticated POST with chat_request, send it
 * through the client and sort failures by status. From there they part: complete hides the key in
 * error bodies, parses a good answer and adds its cost, while stream hands the open body to an SSE
 * reader. Neither call changes a member, so the progress of a request lives in its coroutine
 * frame.
 */
#include "llm/providers/openai_compat_provider.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/utf8.h"
#include "llm/completion.h"
#include "llm/http/default_http_client.h"
#include "llm/pricing/registry.h"
#include "llm/provider_http_error.h"
#include "llm/providers/openai_chat_body.h"
#include "llm/providers/openai_format_response.h"
#include "llm/providers/sse.h"
#include "llm/stream_chunk.h"

namespace travik::llm::providers {
namespace {

constexpr std::string_view kTarget = "travik_llm::providers::openai_compat";
constexpr std::string_view kRedacted = "[REDACTED]";

std::shared_ptr<http::HttpClient> make_default_client() {
  // Fails only for a user agent that cannot travel, and the default configuration has none.
  auto client = http::DefaultHttpClient::with_config(http::HttpClientConfig{});
  if (!client) std::abort();
  return std::move(*client);
}

std::string chat_endpoint(const OpenAiCompatConfig& config) {
  return fmt::format("{}/chat/completions", config.base_url);
}

// The POST both calls send: the body, then the auth header, the extra headers and the query parameters.
LlmResult<http::HttpRequest> chat_request(const OpenAiCompatConfig& config, const Json& body) {
  http::HttpRequest request{http::HttpMethod::POST, chat_endpoint(config), {}, {}, std::nullopt};
  // The request is moved from here on; the one to continue with is inside with_body.
  // Authentication is added only once the body has been encoded.
  auto with_body = std::move(request).json(body);
  if (!with_body) return fail(with_body.error());
  return apply_auth(config, std::move(*with_body));
}

// Some services quote the key they refused in their error body; keep it out of every error text built from
// that body.
void redact_key(std::string& text, std::string_view key) {
  // An empty key would match at each position: every replacement adds ten characters, so the
  // search in the loop would never run out of text.
  if (key.empty()) return;
  // The search resumes after the inserted marker, not inside it. With a key such as "RED",
  // searching from the same place would find the marker's own letters again and never end.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + kRedacted.size()))
    text.replace(at, key.size(), kRedacted);
}

// The statuses both calls map the same way; nullopt for any other, which each call maps itself.
std::optional<TravikError> common_status_error(std::uint16_t status, const http::HeaderPairs& headers) {
  if (status == 401) return TravikError::auth("authentication failed");
  if (status == 429) return TravikError::rate_limit(provider_error::retry_after_ms(headers));
  return std::nullopt;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The price is looked up by the model named in the response, not the one requested. Missing usage
// or an unpriced model gives nullopt, which keeps an unknown cost distinct from a cost of zero.
std::optional<double> cost_of(const CompletionResponse& response) {
  if (!response.usage) return std::nullopt;
  auto pricing = pricing::lookup_pricing(response.model);
  if (!pricing) return std::nullopt;
  return pricing::completion_cost(*pricing, response.usage->prompt_tokens, response.usage->completion_tokens);
}

}  // namespace

OpenAiCompatProvider::OpenAiCompatProvider(OpenAiCompatConfig config)
    : config_(std::move(config)), client_(make_default_client()) {}

// The original keeps its own retry setting, and the copy goes on using the same HTTP client.
// Neither complete nor stream reads the setting.
OpenAiCompatProvider OpenAiCompatProvider::with_retry_config(RetryConfig retry) const {
  OpenAiCompatProvider copy(*this);
  copy.retry_config_ = std::make_shared<const RetryConfig>(retry);
  return copy;
}

std::string OpenAiCompatProvider::model_id() const { return config_.default_model; }

// The request is taken by value so that the coroutine frame owns it; a reference could dangle once
// the call is suspended.
asio::awaitable<LlmResult<CompletionResponse>> OpenAiCompatProvider::complete(CompletionRequest request) {
  // This name serves the span and the debug line. The body does not use it: build_chat_body gets
  // the default model and the request and settles the model itself.
  const std::string model = request.model.value_or(config_.default_model);
  diag::Span span(diag::Level::info, kTarget, "llm.complete",
                  {diag::field("provider", config_.provider_name), diag::field("model", model)});
  const Json body = build_chat_body(config_.default_model, request, false, ChatDialect::OpenAiCompat);
  TRAVIK_DEBUG(kTarget, "OpenAI-compat completion request", diag::field("provider", config_.provider_name),
               diag::field("model", model));
  auto http_request = chat_request(config_, body);
  if (!http_request) co_return fail(http_request.error());

  auto reply = co_await client_->send(std::move(*http_request));
  if (!reply) co_return fail(reply.error());
  if (!is_success(reply->status)) {
    if (auto error = common_status_error(reply->status, reply->headers)) co_return fail(*error);
    // Must come before both errors below, since each is built from the body. The 401 and 429
    // errors above take nothing from it and can return first.
    redact_key(reply->body, config_.api_key);
    if (reply->status == 404)
      co_return fail(TravikError::completion(CompletionErrorKind::model_not_found(decode_utf8_lossy(reply->body))));
    co_return fail(provider_error::from_parts(config_.provider_name, chat_endpoint(config_), *reply));
  }

  auto response = openai_format::response_to_completion(openai_format::parse_chat_response(reply->body),
                                                        openai_format::ChatProviderKind::OpenAiCompat);
  if (!response) co_return fail(response.error());
  // Set after parsing because the lookup needs the model and the token counts that the answer
  // reports.
  response->cost = cost_of(*response);
  co_return std::move(*response);
}

asio::awaitable<LlmResult<CompletionStream>> OpenAiCompatProvider::stream(CompletionRequest request) {
  const std::string model = request.model.value_or(config_.default_model);
  // The span ends with this coroutine, so the time the caller spends reading chunks from the
  // returned stream falls outside it.
  diag::Span span(diag::Level::info, kTarget, "llm.stream",
                  {diag::field("provider", config_.provider_name), diag::field("model", model)});
  const Json body = build_chat_body(config_.default_model, request, true, ChatDialect::OpenAiCompat);
  TRAVIK_DEBUG(kTarget, "OpenAI-compat streaming request", diag::field("provider", config_.provider_name),
               diag::field("model", model));
  auto http_request = chat_request(config_, body);
  if (!http_request) co_return fail(http_request.error());

  auto reply = co_await client_->send_streaming(std::move(*http_request));
  if (!reply) co_return fail(reply.error());
  // An error reply's body is dropped unread.
  if (!is_success(reply->status)) {
    if (auto error = common_status_error(reply->status, reply->headers)) co_return fail(*error);
    if (reply->status == 404)
      co_return fail(TravikError::completion(CompletionErrorKind::model_not_found("model not found")));
    // Built from the status and headers alone, so there is no body text from which the key would
    // have to be removed.
    co_return fail(
        provider_error::from_status(config_.provider_name, chat_endpoint(config_), reply->status, reply->headers));
  }
  // The body is moved into the chunk stream, which reads it from here on; a 2xx status alone
  // decided that the call succeeded.
  co_return sse::SseChunkStream::open(std::move(reply->body));
}

}  // namespace travik::llm::providers
