#include "net/url/url.h"

namespace travik::net::url {

std::optional<UrlParts> split_url(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = text.substr(0, separator);
  std::string_view rest = text.substr(separator + 3);
  parts.authority = leading_authority(rest);
  rest.remove_prefix(parts.authority.size());
  // The fragment is cut first because it may contain "?": in "/p#a?b" the query stays absent.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  parts.path = rest;
  return parts;
}

std::string_view leading_authority(std::string_view text) { return text.substr(0, text.find_first_of("/?#")); }

AuthorityParts split_authority(std::string_view authority) {
  AuthorityParts parts;
  // With the last "@" as the divider, "u:p@ss@h:80" gives user-info "u:p@ss" and leaves "h:80".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.user_info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  // Colons inside the brackets belong to the address, so a port is looked for only after the "]".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      parts.host = authority;
      parts.bad_brackets = true;
      return parts;
    }
    parts.host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (after.empty()) return parts;
    if (after.front() != ':') {
      parts.bad_brackets = true;
      return parts;
    }
    parts.port = after.substr(1);
    return parts;
  }
  const std::size_t colon = authority.rfind(':');
  parts.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) parts.port = authority.substr(colon + 1);
  return parts;
}

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace travik::net::url
