/*
 * Turns the text of a peer endpoint into scheme, host and port, or into an error text at the first
 * rule it breaks. parse_endpoint_uri screens the whole text for length and characters, then has
 * the url helpers split it. A text that does not split goes on as a bare authority, otherwise the
 * scheme is checked and lower-cased first. Both paths end in parse_authority, which applies a
 * stricter character set and fills in host and port.
 */
#include "peer/endpoint_uri.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "net/url/url.h"

namespace travik::peer {
namespace {

constexpr std::size_t kMaxUriLength = 65534;
constexpr std::size_t kMaxSchemeLength = 64;

// Characters an authority may hold (unreserved, sub-delimiters, ":", "@", brackets and percent).
bool authority_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%': return true;
    default: return false;
  }
}

// Characters a URI may hold anywhere: an authority's, the delimiters of path, query and fragment, and the few
// that are tolerated.
bool uri_char(unsigned char c) {
  return authority_char(c) || std::string_view("/?#\"{}|\\^`<>").find(static_cast<char>(c)) != std::string_view::npos;
}

// Takes out by value with the scheme already set, or empty for a bare authority, and adds host and
// port to it.
Result<EndpointUri, std::string> parse_authority(std::string_view authority, EndpointUri out) {
  if (authority.empty()) return fail(std::string("invalid format"));
  for (unsigned char c : authority)
    if (!authority_char(c)) return fail(std::string("invalid uri character"));
  const net::url::AuthorityParts parts = net::url::split_authority(authority);
  if (parts.bad_brackets) return fail(std::string("invalid authority"));
  const std::string_view host = parts.host;
  // Without brackets only one ':' may stand in the authority, the port's.
  if (!host.starts_with('[') && host.find(':') != std::string_view::npos) return fail(std::string("invalid authority"));
  // A bracket is accepted only in a host that opens with one, so "[::1]" goes through and "a[b" is
  // refused.
  if (host.find_first_of("[]") != std::string_view::npos && !host.starts_with('['))
    return fail(std::string("invalid authority"));
  // A missing port and an empty one are treated alike: out.port stays unset.
  if (const std::string_view port = parts.port.value_or(std::string_view()); !port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) || port.size() > 5)
      return fail(std::string("invalid port"));
    // The five-digit limit above keeps stoul from throwing: the largest value it can meet is
    // 99999, and 65536 to 99999 fail on the next line.
    unsigned value = std::stoul(std::string(port));
    if (value > 65535) return fail(std::string("invalid port"));
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  return out;
}

}  // namespace

Result<EndpointUri, std::string> parse_endpoint_uri(std::string_view text) {
  if (text.empty()) return fail(std::string("empty string"));
  if (text.size() > kMaxUriLength) return fail(std::string("uri too long"));
  for (unsigned char c : text)
    if (!uri_char(c)) return fail(std::string("invalid uri character"));
  EndpointUri out;
  if (text.front() == '/') return fail(std::string("authority missing"));  // a path alone names no peer
  const std::optional<net::url::UrlParts> url = net::url::split_url(text);
  // No split means no scheme, so out.scheme stays empty and just the leading authority is parsed.
  if (!url) return parse_authority(net::url::leading_authority(text), out);
  const std::string_view scheme = url->scheme;
  if (scheme.empty()) return fail(std::string("scheme missing"));
  if (scheme.size() > kMaxSchemeLength) return fail(std::string("scheme too long"));
  // front() needs the empty check above. The first character must be a letter, so "h2" passes and
  // "2h" does not.
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
      !std::all_of(scheme.begin(), scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return fail(std::string("invalid scheme"));
  for (char c : scheme) out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (url->authority.empty()) return fail(std::string("invalid format"));
  return parse_authority(url->authority, std::move(out));
}

}  // namespace travik::peer
