#pragma once
// The wire rules of DefaultHttpClient, kept free of transfer state so they can be tested alone: checking
// and writing request heads, and reading response heads line by line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/http_error.h"
#include "net/http/http_types.h"

namespace travik::net::http {

// A request checked and laid out for libcurl.
struct PreparedRequest {
  HttpMethod method = HttpMethod::GET;
  std::string url;                        // absolute, with the query pairs appended
  std::vector<std::string> header_lines;  // "name: value" (or "name;" for an empty value), names lower-cased
  std::optional<std::string> body;
  bool has_content_type = false;  // the caller set Content-Type / Expect / User-Agent themselves
  bool has_expect = false;
};

// An HTTP token: one or more of ALPHA, DIGIT and !#$%&'*+-.^_`|~
bool is_header_name(std::string_view name);
// Refuses 0x00-0x08, 0x0A-0x1F and 0x7F; tab and bytes 0x80 and above are accepted.
bool is_header_value(std::string_view value);
// application/x-www-form-urlencoded: ALPHA, DIGIT and *-._ kept, space as "+", the rest as %XX.
std::string form_urlencode(std::string_view text);

// Checks the URL, every header and appends the query pairs. Failures are the Malformed kind (a bad URL or header) or
// Transport (out of memory).
[[nodiscard]] HttpResult<PreparedRequest> prepare_request(HttpRequest request);

// Reads the header lines of a response (as libcurl hands them over, CRLF included) into the final head,
// skipping interim 1xx heads and anything after the final head (trailers).
class ResponseHeadReader {
 public:
  void feed_line(std::string_view line);
  bool complete() const { return complete_; }
  std::uint16_t status() const { return status_; }
  HeaderPairs take_headers() { return std::move(headers_); }
  // For a transfer that ended without a full head: take libcurl's own status.
  void finish_with(std::uint16_t status);

 private:
  // A header's value stays when every byte is tab or 0x20-0x7E; otherwise it becomes "".
  void keep_text_values();

  std::uint16_t status_ = 0;
  HeaderPairs headers_;
  bool complete_ = false;
};

}  // namespace travik::net::http
