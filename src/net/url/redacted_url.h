#pragma once
// The form of a URL that error texts, log lines and reprs show: where a request went, never with what. The
// one helper for it: pricing, providers, rank downloads, stores and option reprs all show URLs through it.

#include <string>
#include <string_view>

namespace travik::net::url {

// The URL without its user-info ("user:key@") and fragment, each query value "[REDACTED]" (a parameter
// without "=" as a whole); scheme, host, port, path and the parameter names unchanged. The values of the
// protocol parameters the providers add themselves ("api-version", "alt", "uploadType") stay: a version or a format,
// part of where the request went. Works on text that does not parse as a URL too: in the authority (after
// "scheme://", else from the start, up to the first "/", "?" or "#") everything up to the last "@" goes.
[[nodiscard]] std::string redacted_url(std::string_view url);

// `base` with `path` (a path that begins with "/", with or without a query of its own) appended to its
// path, ahead of base's query: "http://h/v1?key=k" and "/chat" give "http://h/v1/chat?key=k"; the two
// queries are joined with "&", base's first. Base's fragment, which no request sends, is left out.
[[nodiscard]] std::string url_with_path(std::string_view base, std::string_view path);

}  // namespace travik::net::url
