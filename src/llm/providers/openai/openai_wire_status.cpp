#include "llm/providers/openai/openai_wire_status_internal.h"

#include <fmt/format.h>

#include <string>

#include "base/ascii_case.h"
#include "base/utf8.h"
#include "llm/provider_http_error.h"
#include "net/url/redacted_url.h"

namespace travik::llm::providers {
namespace {

// Enough for any error answer; a longer 404 body is cut there.
constexpr std::size_t kNotFoundBodyCap = 4096;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The statuses whose error does not depend on the body; none for the rest.
std::optional<TravikError> fixed_status_error(std::uint16_t status, const net::http::HeaderPairs& headers) {
  if (status == 401) return TravikError::auth("authentication failed");
  if (status == 429) return TravikError::rate_limit(provider_error::retry_after_ms(headers));
  return std::nullopt;
}

// `word` is lower case.
bool contains_ignore_case(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < word.size() && ascii_lower(text[at + i]) == word[i]) ++i;
    if (i == word.size()) return true;
  }
  return false;
}

// A service that does not know a model says so in its answer (OpenAI, Ollama, vLLM, Gemini, Anthropic name
// the model; Azure names the deployment). A 404 that names neither comes from a path the service does not
// serve, most often a wrong base URL: that text names the URL the request went to (user-info left out).
std::string not_found_text(std::string_view endpoint, std::string body) {
  if (contains_ignore_case(body, "model") || contains_ignore_case(body, "deployment")) return body;
  std::string text =
      fmt::format("{} answered 404 without naming a model: check the base URL", net::url::redacted_url(endpoint));
  if (!body.empty()) text += fmt::format(" (answer: {})", body);
  return text;
}

TravikError body_status_error(std::string_view provider, std::string_view endpoint,
                              const net::http::HttpResponse& response, NotFoundAs not_found) {
  if (response.status == 404 && not_found == NotFoundAs::ModelNotFound) {
    return TravikError::completion(
        CompletionErrorKind::model_not_found(not_found_text(endpoint, decode_utf8_lossy(response.body))));
  }
  return provider_error::from_response(provider, endpoint, response);
}

}  // namespace

std::optional<TravikError> status_error(std::string_view provider, std::string_view endpoint,
                                        const net::http::HttpResponse& response, NotFoundAs not_found,
                                        std::string_view secret) {
  if (is_success(response.status)) return std::nullopt;
  if (auto fixed = fixed_status_error(response.status, response.headers)) return fixed;
  return body_status_error(provider, endpoint, provider_error::without_secret(response, secret), not_found);
}

std::optional<TravikError> head_status_error(std::string_view provider, std::string_view endpoint, std::uint16_t status,
                                             const net::http::HeaderPairs& headers) {
  if (is_success(status)) return std::nullopt;
  if (auto fixed = fixed_status_error(status, headers)) return fixed;
  if (status == 404) return TravikError::completion(CompletionErrorKind::model_not_found("model not found"));
  return provider_error::from_status(provider, endpoint, status, headers);
}

asio::awaitable<std::optional<TravikError>> stream_status_error(std::string_view provider, std::string_view endpoint,
                                                                net::http::HttpStreamingResponse& response,
                                                                std::string_view secret) {
  if (response.status != 404) co_return head_status_error(provider, endpoint, response.status, response.headers);
  net::http::HttpResponse whole{response.status, response.headers, {}};
  while (whole.body.size() < kNotFoundBodyCap) {
    auto piece = co_await response.body.next();
    if (!piece || !*piece) break;  // a failed read leaves what arrived
    whole.body += **piece;
  }
  if (whole.body.size() > kNotFoundBodyCap) whole.body.resize(kNotFoundBodyCap);
  std::string body = decode_utf8_lossy(provider_error::without_secret(whole, secret).body);
  if (contains_ignore_case(body, "model") || contains_ignore_case(body, "deployment"))
    co_return TravikError::completion(CompletionErrorKind::model_not_found("model not found"));
  co_return TravikError::completion(CompletionErrorKind::model_not_found(not_found_text(endpoint, std::move(body))));
}

}  // namespace travik::llm::providers
