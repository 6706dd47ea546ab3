#pragma once
// Builders of the ProviderHttp error from a provider's HTTP answer, and the header and body rules they use
// (Retry-After, request ids, the provider's own error message). Providers call these after checking the
// status themselves; none of them fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/error.h"
#include "net/http/http_types.h"

namespace travik::llm::provider_error {

// The ProviderHttp error of a whole response: the body is decoded as UTF-8 (invalid sequences become
// U+FFFD), its detail extracted, and kept as raw_body cut to 4096 bytes on a character boundary with
// " ... [truncated N bytes]" appended.
[[nodiscard]] TravikError from_response(std::string_view provider, std::string_view endpoint,
                                        const net::http::HttpResponse& response);
// The same, for a provider name computed at run time.
[[nodiscard]] TravikError from_parts(std::string provider, std::string endpoint,
                                     const net::http::HttpResponse& response);
// For answers whose body is not read (stream openings): empty raw_body, no detail.
[[nodiscard]] TravikError from_status(std::string_view provider, std::string_view endpoint, std::uint16_t status,
                                      const net::http::HeaderPairs& headers);

// What a service's error body shows in place of the caller's own key: services quote the key they refused,
// and error texts are shown, logged and kept. Every provider passes its answer through this before any text
// is built from it.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// `text` with every occurrence of `secret` replaced by kRedacted; unchanged when `secret` is empty.
[[nodiscard]] std::string redact_secret(std::string text, std::string_view secret);
// A copy of `response` whose body has `secret` blanked out the same way.
[[nodiscard]] net::http::HttpResponse without_secret(const net::http::HttpResponse& response, std::string_view secret);

// The first Retry-After header (any letter case) read as seconds: a plain decimal number, optional sign,
// fraction and exponent, nothing around it. Finite and not negative, else absent; in milliseconds, fraction
// dropped, capped at 2^64 - 1.
[[nodiscard]] std::optional<std::uint64_t> retry_after_ms(const net::http::HeaderPairs& headers);

// The provider's own message from a JSON error body: "detail", else "message", else a string "error", else
// the string "message" of an object "error". An array of up to three elements reads as [detail, error,
// message]. Invalid JSON, another top-level type, a repeated recognised key, or a "detail"/"message" that is
// neither a string nor null gives absent.
[[nodiscard]] std::optional<std::string> extract_detail(std::string_view body);

// The value of the first "x-fal-request-id", else "x-request-id", else "request-id" header (any case).
[[nodiscard]] std::optional<std::string> request_id_from_headers(const net::http::HeaderPairs& headers);

}  // namespace travik::llm::provider_error
