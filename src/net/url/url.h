#pragma once
// The one URL splitter of the library: "scheme://authority/path?query#fragment" cut into its parts, and an
// authority into user-info, host and port. Nothing is checked, decoded or lower-cased here: each caller (the
// peer endpoints, Valkey URLs, the OTLP endpoint) applies its own rules and texts to the parts.

#include <optional>
#include <string_view>

namespace travik::net::url {

// Views into the text that was split.
struct UrlParts {
  std::string_view scheme;                   // before the first "://"
  std::string_view authority;                // after "://", up to the first "/", "?" or "#"
  std::string_view path;                     // from that "/" up to the first "?" or "#"; may be empty
  std::optional<std::string_view> query;     // after "?", up to "#"
  std::optional<std::string_view> fragment;  // after "#"
};

// Nothing when the text holds no "://".
[[nodiscard]] std::optional<UrlParts> split_url(std::string_view text);

// The authority of text that has no scheme: everything up to the first "/", "?" or "#".
[[nodiscard]] std::string_view leading_authority(std::string_view text);

struct AuthorityParts {
  std::optional<std::string_view> user_info;  // before the last "@"
  std::string_view host;                      // as written: an IPv6 literal keeps its brackets
  std::optional<std::string_view> port;       // after the port's ":", possibly empty; absent without one
  // A host that opens with "[" and has no "]", or text other than ":port" after the "]".
  bool bad_brackets = false;
};

// The port's ":" is the last one, or for a bracketed host the one right after the "]".
[[nodiscard]] AuthorityParts split_authority(std::string_view authority);

// The host without the brackets of an IPv6 literal ("[::1]" gives "::1"); any other host unchanged.
[[nodiscard]] std::string_view unbracketed(std::string_view host);

}  // namespace travik::net::url
