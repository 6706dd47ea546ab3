/*
 * Sends completion requests to the Gemini service over HTTP and turns each reply into a
 * completion, a chunk stream or an error. Both calls take the same steps in the same order: choose
 * the model, open a span, build URL and body, add the key header, send, then sort the reply by
 * status before its content is read. The first step that fails ends the call with its error. A
 * call changes no member, and what it works on lives in its own coroutine frame.
 */
#include "llm/providers/gemini/gemini_provider.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "base/diag/diagnostics.h"
#include "llm/completion_span.h"
#include "llm/providers/common/api_key.h"
#include "llm/providers/common/provider_client_internal.h"
#include "llm/providers/gemini/gemini_body.h"
#include "llm/providers/gemini/gemini_response.h"
#include "llm/providers/gemini/gemini_stream.h"
#include "llm/providers/openai/openai_wire_status_internal.h"
#include "llm/stream_chunk.h"
#include "net/url/percent.h"
#include "net/url/redacted_url.h"

namespace travik::llm::providers {
namespace {

constexpr std::string_view kGeminiProviderName = "gemini";
constexpr std::string_view kGeminiTarget = "travik_llm::providers::gemini";

// Gemini refuses a key it does not accept with 401 or 403; both mean the key.
bool is_auth_status(std::uint16_t status) { return status == 401 || status == 403; }

// A fixed text for both calls, so nothing from the service's reply gets into it.
TravikError auth_failed() { return TravikError::auth("authentication failed"); }

}  // namespace

LlmResult<std::shared_ptr<GeminiProvider>> GeminiProvider::create(ProviderOptions options) {
  auto key = resolve_api_key(kGeminiProviderName, options);
  if (!key) return std::unexpected(key.error());
  // The key is resolved before this point because the strings are moved out of the options from
  // here on.
  std::string base_url = options.base_url ? std::move(*options.base_url) : std::string(kDefaultBaseUrl);
  std::string model = options.model ? std::move(*options.model) : std::string(kDefaultModel);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<GeminiProvider>(
      new GeminiProvider(std::move(*key), std::move(base_url), std::move(model), new_provider_client()));
}

std::shared_ptr<GeminiProvider> GeminiProvider::with_retry_config(retry::RetryConfig config) const {
  auto copy = std::shared_ptr<GeminiProvider>(new GeminiProvider(api_key_, base_url_, model_, client_));
  // The constructor takes no retry policy, so it is set here, before anyone else holds the copy.
  // This provider keeps its own policy.
  copy->retry_config_ = std::make_shared<const retry::RetryConfig>(config);
  return copy;
}

Json GeminiProvider::build_generate_body(const CompletionRequest& request) {
  return gemini::build_generate_body(request);
}

LlmResult<net::http::HttpRequest> GeminiProvider::apply_headers(std::string url, const Json& body) const {
  net::http::HttpRequest request;
  request.method = net::http::HttpMethod::POST;
  request.url = std::move(url);
  request.headers.emplace_back("x-goog-api-key", api_key_);
  // The request is given up to json(), so method, URL and key header have to be in place first.
  return std::move(request).json(body);
}

// No slash handling: a base URL ending in "/" gives "//models/...", as the caller wrote it.
std::string GeminiProvider::generate_url(std::string_view model) const {
  // Only the model is encoded; the ":" before the method name has to stay literal. A model "a/b"
  // gives "/models/a%2Fb:generateContent".
  return net::url::url_with_path(base_url_, "/models/" + net::url::percent_encode(model) + ":generateContent");
}

std::string GeminiProvider::stream_url(std::string_view model) const {
  // "alt=sse" asks the service for server-sent events.
  return net::url::url_with_path(base_url_,
                                 "/models/" + net::url::percent_encode(model) + ":streamGenerateContent?alt=sse");
}

// The request is taken by value so that the coroutine owns it across suspensions. The provider is
// reached through `this` and has to outlive the call.
asio::awaitable<LlmResult<CompletionResponse>> GeminiProvider::complete(CompletionRequest request) {
  // A model that is set but empty is still used; only an absent one falls back to model_.
  const std::string model = request.model.value_or(model_);
  CompletionSpan span(kGeminiTarget, "llm.complete", kGeminiProviderName, model);
  const std::string endpoint = generate_url(model);
  const Json body = build_generate_body(request);
  TRAVIK_DEBUG(kGeminiTarget, "Gemini completion request", diag::field("model", model));
  auto http_request = apply_headers(endpoint, body);
  if (!http_request) co_return std::unexpected(http_request.error());

  auto response = co_await client_->send(std::move(*http_request));
  if (!response) co_return std::unexpected(response.error());
  // Tested before the general status check, so that a refused key gives the Auth error and not a
  // plain HTTP one.
  if (is_auth_status(response->status)) co_return std::unexpected(auth_failed());
  if (auto error = status_error(kGeminiProviderName, endpoint, *response, NotFoundAs::ModelNotFound, api_key_))
    co_return std::unexpected(*error);
  auto completion = gemini::body_to_completion(response->body);
  // Only an answer that could be read is recorded; a failed one is returned as it is.
  if (completion) span.record_response(*completion);
  co_return completion;
}

asio::awaitable<LlmResult<CompletionStream>> GeminiProvider::stream(CompletionRequest request) {
  const std::string model = request.model.value_or(model_);
  // A local, so the span ends when the stream is handed over, not when its last chunk is read.
  CompletionSpan span(kGeminiTarget, "llm.stream", kGeminiProviderName, model);
  const std::string endpoint = stream_url(model);
  const Json body = build_generate_body(request);
  TRAVIK_DEBUG(kGeminiTarget, "Gemini streaming request", diag::field("model", model));
  auto http_request = apply_headers(endpoint, body);
  if (!http_request) co_return std::unexpected(http_request.error());

  auto response = co_await client_->send_streaming(std::move(*http_request));
  if (!response) co_return std::unexpected(response.error());
  if (is_auth_status(response->status)) co_return std::unexpected(auth_failed());
  // Judged by status and headers alone, as the body has not been collected at this point.
  if (auto error = head_status_error(kGeminiProviderName, endpoint, response->status, response->headers))
    co_return std::unexpected(*error);
  co_return open_answer_stream<gemini::GeminiChunkStream>(*response, client_->config(),
                                                          [this] { return gemini::whole_stream_answer(api_key_); });
}

}  // namespace travik::llm::providers
