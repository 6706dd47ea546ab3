#pragma once
// The status rule of the OpenAI-format providers' whole-body calls: which answer statuses fail, and as
// what. Shared by the providers of this folder only.

#include <optional>
#include <string_view>

#include "llm/error.h"
#include "llm/http/http_types.h"

namespace travik::llm::providers {

// What a 404 means to the caller: a model the service does not know (chat, embeddings), or an HTTP error
// like any other (speech, whose path names no model).
enum class NotFoundAs { ModelNotFound, ProviderHttp };

// None for 200..299. Otherwise: 401 Auth "authentication failed" (the body is ignored: services echo part
// of the key there); 404 as `not_found` says, a model-not-found error carrying the body decoded lossily;
// 429 RateLimit with the Retry-After delay; any other status the ProviderHttp error of the answer.
[[nodiscard]] std::optional<TravikError> status_error(std::string_view provider, std::string_view endpoint,
                                                      const http::HttpResponse& response, NotFoundAs not_found);

}  // namespace travik::llm::providers
