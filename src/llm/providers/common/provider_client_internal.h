#pragma once
// The HTTP client every remote provider under llm/providers/ builds once and shares among its copies.

#include <memory>

#include "net/http/default_http_client.h"

namespace travik::llm::providers {

// A DefaultHttpClient with the default configuration: 60 s per request, 10 s to connect, no user agent.
// Cannot fail: only a user agent is ever refused, and there is none.
[[nodiscard]] std::shared_ptr<net::http::DefaultHttpClient> new_provider_client();

}  // namespace travik::llm::providers
