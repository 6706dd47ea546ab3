// ProviderHttp error builders: body decoding and capping, detail extraction, request ids, Retry-After.
#include "llm/provider_http_error.h"

#include <fmt/format.h>
#include <locale.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/ascii_case.h"
#include "base/json/record.h"
#include "base/utf8.h"
#include "base/utf8_chars.h"
#include "net/url/redacted_url.h"

namespace travik::llm::provider_error {

namespace {

constexpr std::size_t kRawBodyCap = 4096;

const std::string* find_header(const net::http::HeaderPairs& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (equals_ascii_ignore_case(n, name)) return &v;
  return nullptr;
}

std::string cap_raw_body(std::string text) {
  if (text.size() <= kRawBodyCap) return text;
  const std::size_t cut = utf8_first_bytes(text, kRawBodyCap).size();
  std::size_t left_out = text.size() - cut;
  text.resize(cut);
  return fmt::format("{} ... [truncated {} bytes]", text, left_out);
}

// Decimal float syntax: [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits], or inf/infinity/nan in any
// case (accepted, then refused as not finite). No spaces, no hex, nothing else.
bool is_decimal_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  auto rest = text.substr(i);
  for (std::string_view word : {"inf", "infinity", "nan"})
    if (equals_ascii_ignore_case(rest, word)) return true;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// strtod in the "C" locale, so the decimal point is always "." whatever the process locale says.
double parse_c_double(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// The members of a JSON error body that can carry the provider's message. Read with the strict record
// reader: a recognised key given twice, a "detail" or "message" that is neither a string nor null, a
// number out of range or nesting past the reader's limit refuses the whole body. The array form lists
// detail, error and message in that order; missing elements are absent.
struct ErrorBody {
  std::optional<std::string> detail;
  std::optional<Json> error;
  std::optional<std::string> message;

  static const json::RecordSpec& json_spec() {
    static const json::RecordSpec spec("struct ErrorBody",
                                       {
                                           json::field<&ErrorBody::detail>("detail", json::kDefault),
                                           json::field<&ErrorBody::error>("error", json::kDefault),
                                           json::field<&ErrorBody::message>("message", json::kDefault),
                                       });
    return spec;
  }
};

}  // namespace

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
    text.replace(at, secret.size(), kRedacted);
  return text;
}

net::http::HttpResponse without_secret(const net::http::HttpResponse& response, std::string_view secret) {
  net::http::HttpResponse copy = response;
  copy.body = redact_secret(std::move(copy.body), secret);
  return copy;
}

std::optional<std::uint64_t> retry_after_ms(const net::http::HeaderPairs& headers) {
  const std::string* value = find_header(headers, "retry-after");
  if (!value || !is_decimal_float(*value)) return std::nullopt;
  double seconds = parse_c_double(*value);
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  double millis = seconds * 1000.0;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (!(millis < kTwoTo64)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(millis);
}

std::optional<std::string> extract_detail(std::string_view body) {
  auto parsed = json::from_json_text<ErrorBody>(body);
  if (!parsed) return std::nullopt;
  if (parsed->detail) return std::move(parsed->detail);
  if (parsed->message) return std::move(parsed->message);
  if (!parsed->error) return std::nullopt;
  const Json& error = *parsed->error;
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    if (auto it = error.find("message"); it != error.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> request_id_from_headers(const net::http::HeaderPairs& headers) {
  for (std::string_view name : {"x-fal-request-id", "x-request-id", "request-id"})
    if (const std::string* value = find_header(headers, name)) return *value;
  return std::nullopt;
}

TravikError from_parts(std::string provider, std::string endpoint, const net::http::HttpResponse& response) {
  ProviderHttpError record;
  std::string text = decode_utf8_lossy(response.body);
  record.detail = extract_detail(text);
  record.request_id = request_id_from_headers(response.headers);
  record.raw_body = cap_raw_body(std::move(text));
  record.retry_after_ms = retry_after_ms(response.headers);
  record.status = response.status;
  record.endpoint = net::url::redacted_url(endpoint);
  record.provider = std::move(provider);
  return TravikError::provider_http(std::move(record));
}

TravikError from_response(std::string_view provider, std::string_view endpoint,
                          const net::http::HttpResponse& response) {
  return from_parts(std::string(provider), std::string(endpoint), response);
}

TravikError from_status(std::string_view provider, std::string_view endpoint, std::uint16_t status,
                        const net::http::HeaderPairs& headers) {
  ProviderHttpError record;
  record.provider = std::string(provider);
  record.status = status;
  record.endpoint = net::url::redacted_url(endpoint);
  record.request_id = request_id_from_headers(headers);
  record.retry_after_ms = retry_after_ms(headers);
  return TravikError::provider_http(std::move(record));
}

}  // namespace travik::llm::provider_error
