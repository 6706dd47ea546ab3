/*
 * Sorts a finished HTTP reply into success or one typed error, with the general provider error as
 * the last resort.
 */
#include "llm/providers/openai_status_internal.h"

#include "base/utf8.h"
#include "llm/provider_http_error.h"

namespace travik::llm::providers {

std::optional<TravikError> status_error(std::string_view provider, std::string_view endpoint,
                                        const http::HttpResponse& response, NotFoundAs not_found) {
  const auto status = response.status;
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401) return TravikError::auth("authentication failed");
  // Under NotFoundAs::ProviderHttp a 404 fails this test and the 429 test after it, and so reaches
  // from_response at the end.
  if (status == 404 && not_found == NotFoundAs::ModelNotFound) {
    return TravikError::completion(CompletionErrorKind::model_not_found(decode_utf8_lossy(response.body)));
  }
  if (status == 429) return TravikError::rate_limit(provider_error::retry_after_ms(response.headers));
  return provider_error::from_response(provider, endpoint, response);
}

}  // namespace travik::llm::providers
