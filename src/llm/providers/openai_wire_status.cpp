/*
 * Maps reply statuses to errors while keeping a secret out of any text taken from the body.
 * status_error serves whole replies and head_status_error those of which only the status and
 * headers are at hand. Both let 2xx pass and share the fixed errors for 401 and 429, so the two
 * paths agree on these.
 */
#include "llm/providers/openai_wire_status_internal.h"

#include <string>

#include "base/utf8.h"
#include "llm/provider_http_error.h"

namespace travik::llm::providers {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The statuses whose error does not depend on the body; none for the rest.
std::optional<TravikError> fixed_status_error(std::uint16_t status, const http::HeaderPairs& headers) {
  if (status == 401) return TravikError::auth("authentication failed");
  if (status == 429) return TravikError::rate_limit(provider_error::retry_after_ms(headers));
  return std::nullopt;
}

// The secret must not be empty, or the loop would insert markers without end; status_error checks
// this before calling. Each search starts after the last marker, so a secret that is part of
// "[REDACTED]" is not found again in it.
void redact(std::string& text, std::string_view secret) {
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
    text.replace(at, secret.size(), kRedacted);
}

TravikError body_status_error(std::string_view provider, std::string_view endpoint, const http::HttpResponse& response,
                              NotFoundAs not_found) {
  if (response.status == 404 && not_found == NotFoundAs::ModelNotFound)
    return TravikError::completion(CompletionErrorKind::model_not_found(decode_utf8_lossy(response.body)));
  return provider_error::from_response(provider, endpoint, response);
}

}  // namespace

std::optional<TravikError> status_error(std::string_view provider, std::string_view endpoint,
                                        const http::HttpResponse& response, NotFoundAs not_found,
                                        std::string_view secret) {
  if (is_success(response.status)) return std::nullopt;
  // These errors use no body text, so they return before the reply is copied.
  if (auto fixed = fixed_status_error(response.status, response.headers)) return fixed;
  if (secret.empty()) return body_status_error(provider, endpoint, response, not_found);
  // The caller's reply is const, so the secret is replaced in a copy, and both the 404 and the
  // general error are built from that copy.
  http::HttpResponse redacted = response;
  redact(redacted.body, secret);
  return body_status_error(provider, endpoint, redacted, not_found);
}

std::optional<TravikError> head_status_error(std::string_view provider, std::string_view endpoint, std::uint16_t status,
                                             const http::HeaderPairs& headers) {
  if (is_success(status)) return std::nullopt;
  if (auto fixed = fixed_status_error(status, headers)) return fixed;
  // With no body to quote, the message is fixed text.
  if (status == 404) return TravikError::completion(CompletionErrorKind::model_not_found("model not found"));
  return provider_error::from_status(provider, endpoint, status, headers);
}

}  // namespace travik::llm::providers
