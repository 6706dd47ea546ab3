#include "net/http/redacted_url.h"

namespace travik::net::http {

std::string url_without_user_info(std::string_view url) {
  // A text without "scheme://" is not a URL a request can go to, but it is shown all the same: read it as
  // starting with its authority, so "user:key@host/p" loses its key too.
  std::size_t authority_start = url.find("://");
  const bool has_scheme =
      authority_start != std::string_view::npos && url.substr(0, authority_start).find('/') == std::string_view::npos;
  authority_start = has_scheme ? authority_start + 3 : 0;
  const std::string_view rest = url.substr(authority_start);
  const std::size_t at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out += rest.substr(at + 1);
  return out;
}

std::string redacted_url(std::string_view url) { return url_without_user_info(url.substr(0, url.find_first_of("?#"))); }

}  // namespace travik::net::http
