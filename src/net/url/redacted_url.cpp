/*
 * Builds the form of a URL that messages show and joins paths to base URLs, cutting text at its
 * delimiters without validating it. For the shown form, the query and fragment are split off
 * first, the user-info is removed from what stands before them, and the query is then rebuilt
 * parameter by parameter. Joining leaves query values as they are, so its result still needs
 * redacting before it is shown.
 */
#include "net/url/redacted_url.h"

namespace travik::net::url {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kShownParameters[] = {"api-version", "alt", "uploadType"};

std::string without_user_info(std::string_view url) {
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

bool shown_as_is(std::string_view name) {
  // The match is exact, so "Alt" counts as unknown and its value is hidden.
  for (std::string_view shown : kShownParameters)
    if (name == shown) return true;
  return false;
}

}  // namespace

std::string redacted_url(std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  std::string out = without_user_info(url.substr(0, cut));
  // When "#" comes first, any later "?" belongs to the fragment and there is no query to show.
  if (cut == std::string_view::npos || url[cut] == '#') return out;
  std::string_view query = url.substr(cut + 1);
  query = query.substr(0, query.find('#'));
  out += '?';
  for (std::size_t start = 0;;) {
    const std::size_t end = query.find('&', start);
    const std::string_view parameter = query.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) {
      if (!parameter.empty()) out += kRedacted;
    } else if (shown_as_is(parameter.substr(0, equals))) {
      out += parameter;
    } else {
      out += parameter.substr(0, equals + 1);
      out += kRedacted;
    }
    if (end == std::string_view::npos) break;
    out += '&';
    // After a trailing "&" this equals the query's size, which substr accepts, giving an empty
    // last parameter.
    start = end + 1;
  }
  return out;
}

std::string url_with_path(std::string_view base, std::string_view path) {
  base = base.substr(0, base.find('#'));
  const std::size_t query_start = base.find('?');
  if (query_start == std::string_view::npos) {
    std::string out(base);
    out += path;
    return out;
  }
  std::string out(base.substr(0, query_start));
  const std::size_t own_query = path.find('?');
  out += path.substr(0, own_query);
  out += base.substr(query_start);
  if (own_query != std::string_view::npos) {
    const std::string_view extra = path.substr(own_query + 1);
    if (!extra.empty()) {
      if (out.back() != '?' && out.back() != '&') out += '&';
      out += extra;
    }
  }
  return out;
}

}  // namespace travik::net::url
