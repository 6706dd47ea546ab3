#include "peer/endpoint_uri.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace travik::peer {
namespace {

constexpr std::size_t kMaxUriLength = 65534;
constexpr std::size_t kMaxSchemeLength = 64;

// Characters a URI may hold anywhere (unreserved, reserved, percent, and the few that are tolerated).
bool uri_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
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
    case '%':
    case '"':
    case '{':
    case '}':
    case '|':
    case '\\':
    case '^':
    case '`':
    case '<':
    case '>': return true;
    default: return false;
  }
}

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

Result<EndpointUri, std::string> parse_authority(std::string_view authority, EndpointUri out) {
  if (authority.empty()) return fail(std::string("invalid format"));
  for (unsigned char c : authority)
    if (!authority_char(c)) return fail(std::string("invalid uri character"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(std::string("invalid authority"));
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail(std::string("invalid authority"));
      port = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (authority.find(':') != colon) return fail(std::string("invalid authority"));
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos && host.front() != '[')
    return fail(std::string("invalid authority"));
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) || port.size() > 5)
      return fail(std::string("invalid port"));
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
  auto separator = text.find("://");
  if (separator == std::string_view::npos) return parse_authority(text.substr(0, text.find_first_of("/?#")), out);
  std::string_view scheme = text.substr(0, separator);
  if (scheme.empty()) return fail(std::string("scheme missing"));
  if (scheme.size() > kMaxSchemeLength) return fail(std::string("scheme too long"));
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
      !std::all_of(scheme.begin(), scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return fail(std::string("invalid scheme"));
  for (char c : scheme) out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view rest = text.substr(separator + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return fail(std::string("invalid format"));
  return parse_authority(authority, std::move(out));
}

}  // namespace travik::peer
