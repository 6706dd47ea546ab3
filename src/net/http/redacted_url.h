#pragma once
// The form of a request URL that error texts and diagnostics show: where the request went, not with what.
// Used wherever a URL is written into a message or a log field (pricing, providers, rank downloads).

#include <string>
#include <string_view>

namespace travik::net::http {

// The URL without its user-info ("user:key@"), query and fragment; scheme, host, port and path unchanged.
// Works on text that does not parse as a URL too: everything from the first "?" or "#" is dropped, and in
// the authority (after "scheme://", else from the start, up to the first "/") everything up to the last "@".
[[nodiscard]] std::string redacted_url(std::string_view url);

// The URL without its user-info only. Provider errors name their endpoint with this: the endpoint text, query
// included (Azure's api-version), is part of what those errors say.
[[nodiscard]] std::string url_without_user_info(std::string_view url);

}  // namespace travik::net::http
