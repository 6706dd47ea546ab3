#pragma once
// How the OpenAI-format providers (chat, compatible chat, embeddings, speech; here and in openai_compat/) turn an
// answer's status into an error. Shared by those providers only.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/error.h"
#include "net/http/http_types.h"

namespace travik::llm::providers {

// What a 404 means to the caller: a model the service does not know (chat, embeddings), or an HTTP error
// like any other (speech, whose path names no model).
enum class NotFoundAs { ModelNotFound, ProviderHttp };

// None for 200..299. Otherwise: 401 Auth "authentication failed" (the body is ignored: services echo part
// of the key there); 404 as `not_found` says, a model-not-found error carrying the body decoded lossily when
// the body names a model (or a deployment), else a text naming the endpoint and the body, since such a 404
// most often means a wrong base URL; 429 RateLimit with the Retry-After delay; any other status the
// ProviderHttp error of the whole answer. `secret` is the caller's key: every text taken from the body shows
// "[REDACTED]" in its place (services quote the key they refused). Empty only for callers that send none.
[[nodiscard]] std::optional<TravikError> status_error(std::string_view provider, std::string_view endpoint,
                                                      const net::http::HttpResponse& response, NotFoundAs not_found,
                                                      std::string_view secret);

// The same from a response head alone (stream openings): the body is never read before the stream is
// handed out, so a 404 says "model not found" and ProviderHttp has no body text.
[[nodiscard]] std::optional<TravikError> head_status_error(std::string_view provider, std::string_view endpoint,
                                                           std::uint16_t status, const net::http::HeaderPairs& headers);

// The same for a stream opening, except a 404: its answer (short, an error's) is read, up to 4 KiB, and one
// that names no model gives the text naming the URL, as status_error does; one that names a model keeps
// "model not found". `secret` as for status_error. The texts are read only while the operation runs: await it
// where it is made.
[[nodiscard]] asio::awaitable<std::optional<TravikError>> stream_status_error(
    std::string_view provider, std::string_view endpoint, net::http::HttpStreamingResponse& response,
    std::string_view secret);

}  // namespace travik::llm::providers
