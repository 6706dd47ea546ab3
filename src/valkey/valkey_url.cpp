/*
 * Turns a connection URL into a ValkeyAddress or an error text. The scheme is lower-cased and
 * picks one of two ways: for a local socket the text after "//" is cut by hand into a path and
 * query keys, for TCP the URL helpers split off the authority and the path. Both ways
 * percent-decode the user and password and read the database with parse_database. Whatever the URL
 * leaves out keeps the default of ValkeyAddress.
 */
#include "valkey/valkey_url.h"

#include <cctype>
#include <charconv>

#include "net/url/percent.h"
#include "net/url/url.h"

namespace travik::valkey {
namespace {

constexpr const char* kNotParsed = "Redis URL did not parse";

bool parse_database(std::string_view text, std::int64_t& out) {
  if (text.empty()) return true;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

Result<ValkeyAddress, std::string> parse_valkey_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  // A colon found past position 0 proves that url[0] exists. The cast matters because isalpha is
  // undefined for negative char values.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return fail(std::string(kNotParsed));
  }
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return fail(std::string(kNotParsed));
  rest.remove_prefix(2);

  if (scheme == "rediss" || scheme == "valkeys")
    return fail(std::string("can't connect with TLS, the feature is not enabled"));
  ValkeyAddress address;
  if (scheme == "redis+unix" || scheme == "valkey+unix" || scheme == "unix") {
    const std::size_t query_at = rest.find('?');
    std::string_view path = rest.substr(0, query_at);
    if (const std::size_t slash = path.find('/'); slash != 0 && slash != std::string_view::npos) {
      path = path.substr(slash);  // a host part before the path is ignored
    }
    auto decoded = net::url::percent_decode_strict(path);
    if (!decoded || decoded->empty()) return fail(std::string(kNotParsed));
    address.socket_path = std::move(*decoded);
    std::string_view query = query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at + 1);
    // Unknown keys and empty pairs are skipped, but a value that doesn't decode fails the URL
    // whatever its key. When a key is repeated the last one wins, except that an empty db changes
    // nothing.
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      const std::size_t eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      auto value =
          net::url::percent_decode_strict(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!value) return fail(std::string(kNotParsed));
      if (key == "db") {
        if (!parse_database(*value, address.database)) return fail(std::string("Invalid database number"));
      } else if (key == "user") {
        address.user = std::move(*value);
      } else if (key == "pass") {
        address.password = std::move(*value);
      }
    }
    return address;
  }
  if (scheme != "redis" && scheme != "valkey") return fail(std::string("URL provided is not a redis URL"));

  const net::url::UrlParts parts = *net::url::split_url(url);
  const net::url::AuthorityParts authority = net::url::split_authority(parts.authority);
  if (authority.user_info) {
    const std::string_view userinfo = *authority.user_info;
    // The split comes before decoding, so an escaped colon stays inside its part: "a%3Ab:c" is
    // user "a:b" and password "c". Later plain colons belong to the password.
    const std::size_t sep = userinfo.find(':');
    auto user = net::url::percent_decode_strict(userinfo.substr(0, sep));
    if (!user) return fail(std::string(kNotParsed));
    if (!user->empty()) address.user = std::move(*user);
    if (sep != std::string_view::npos) {
      auto password = net::url::percent_decode_strict(userinfo.substr(sep + 1));
      if (!password) return fail(std::string(kNotParsed));
      if (!password->empty()) address.password = std::move(*password);
    }
  }
  if (authority.bad_brackets) return fail(std::string(kNotParsed));
  const std::string_view host = net::url::unbracketed(authority.host);
  if (const std::string_view port = authority.port.value_or(std::string_view()); !port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // An absent or empty port keeps 6379. The range check must precede the cast, which would turn
    // 70000 into 4464.
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return fail(std::string(kNotParsed));
    address.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return fail(std::string("Missing hostname"));
  address.host = std::string(host);
  std::string_view path = parts.path;
  // "/3" becomes "3". The rest must be a number to its end, so "/3/x" is refused.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!parse_database(path, address.database)) return fail(std::string("Invalid database number"));
  return address;
}

}  // namespace travik::valkey
