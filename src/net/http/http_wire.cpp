// Request-head checks and response-head reading of DefaultHttpClient.
#include "net/http/http_wire_internal.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "base/ascii_case.h"
#include "net/http/curl_library.h"

namespace travik::net::http {

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// "name: value" with the name lower-cased, or "name;" for an empty value (libcurl reads "name:" as "remove this
// header" and "name;" as "send it empty"). Written into one string sized once.
std::string header_line(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + (value.empty() ? 1 : value.size() + 2));
  for (char c : name) line += ascii_lower(c);
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  return line;
}

bool is_header_text(std::string_view raw) {
  for (unsigned char c : raw)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl().url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl().free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl().url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlText owned(raw);
  return std::string(raw);
}

// Parses the URL and gives it back as libcurl writes it.
HttpResult<std::string> parse_url(const std::string& text) {
  if (auto loaded = load_curl(); !loaded) return fail(HttpError::transport(std::move(loaded.error())));
  std::unique_ptr<CURLU, UrlDeleter> url(curl().url());
  if (!url) return fail(HttpError::transport("out of memory"));
  // Without CURLU_DEFAULT_SCHEME a relative text is refused.
  CURLUcode rc = curl().url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(HttpError::malformed(fmt::format("invalid URL: {}", curl().url_strerror(rc))));
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return fail(HttpError::malformed(fmt::format("invalid URL: unsupported scheme \"{}\"", scheme.value_or(""))));
  auto full = url_part(url.get(), CURLUPART_URL);
  if (!full) return fail(HttpError::malformed("invalid URL"));
  return std::move(*full);
}

// parse_url with the last answer of each thread kept: a provider sends every call to the same URL, and
// parsing it and reading it back cost ~14k instructions a call (callgrind, one loopback chat call). The
// answer depends on the text alone; failures are not kept.
HttpResult<std::string> normalised_url(const std::string& text) {
  thread_local std::string last_text;
  thread_local std::string last_url;
  if (!last_text.empty() && text == last_text) return last_url;
  auto url = parse_url(text);
  if (!url) return url;
  last_text = text;
  last_url = *url;
  return url;
}

// Appends the form-urlencoded query pairs to the query of a normalised URL.
std::string url_with_query(std::string text_url, const HeaderPairs& query) {
  // Appended as text: libcurl's query setter would rewrite the percent-escapes in lower case. The
  // normalised URL keeps any fragment after "#", and a "?" before it starts the query.
  std::string fragment;
  if (auto hash = text_url.find('#'); hash != std::string::npos) {
    fragment = text_url.substr(hash);
    text_url.resize(hash);
  }
  auto mark = text_url.find('?');
  if (mark == std::string::npos) text_url += '?';
  else if (mark + 1 < text_url.size()) text_url += '&';
  bool first = true;
  for (const auto& [key, value] : query) {
    if (!first) text_url += '&';
    first = false;
    text_url += form_urlencode(key);
    text_url += '=';
    text_url += form_urlencode(value);
  }
  return text_url + fragment;
}

}  // namespace

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

bool is_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  return true;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

HttpResult<PreparedRequest> prepare_request(HttpRequest request) {
  PreparedRequest prepared;
  prepared.method = request.method;
  // Checks run in the order the request is built, so the first fault decides the message.
  auto url = normalised_url(request.url);
  if (!url) return fail(std::move(url.error()));
  prepared.header_lines.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    // Header values are never put into messages: they may hold credentials.
    if (!is_header_name(name))
      return fail(HttpError::malformed(fmt::format("invalid header name \"{}\"", is_header_value(name) ? name : "?")));
    if (!is_header_value(value))
      return fail(HttpError::malformed(fmt::format("invalid value for header \"{}\"", lower_ascii(name))));
    prepared.header_lines.push_back(header_line(name, value));
    if (equals_ascii_ignore_case(name, "content-type")) prepared.has_content_type = true;
    if (equals_ascii_ignore_case(name, "expect")) prepared.has_expect = true;
  }
  prepared.url = request.query.empty() ? std::move(*url) : url_with_query(std::move(*url), request.query);
  prepared.body = std::move(request.body);
  return prepared;
}

void ResponseHeadReader::feed_line(std::string_view line) {
  if (complete_) return;  // trailers and anything else after the final head
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    status_ = 0;
    headers_.clear();
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      unsigned value = 0;
      bool digits = true;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') digits = false;
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (digits) status_ = static_cast<std::uint16_t>(value);
    }
    return;
  }
  if (line.empty()) {
    if (status_ >= 100 && status_ < 200) {  // an interim head; the final one follows
      status_ = 0;
      headers_.clear();
    } else if (status_ != 0) {
      complete_ = true;
      keep_text_values();
    }
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding continues the last value
    if (!headers_.empty()) {
      headers_.back().second += ' ';
      headers_.back().second += trim_ows(line);
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  headers_.emplace_back(lower_ascii(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
}

void ResponseHeadReader::finish_with(std::uint16_t status) {
  if (complete_) return;
  status_ = status;
  complete_ = true;
  keep_text_values();
}

// In place: a value that is text stays as it is, with no copy.
void ResponseHeadReader::keep_text_values() {
  for (auto& header : headers_)
    if (!is_header_text(header.second)) header.second.clear();
}

}  // namespace travik::net::http
