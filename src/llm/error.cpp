// Display texts and the retry test of TravikError.
#include "llm/error.h"

#include <fmt/format.h>

namespace travik::llm {

std::string CompletionErrorKind::display() const {
  switch (kind) {
    case Kind::NoContent: return "model returned no content";
    case Kind::ModelNotFound: return fmt::format("model not found: {}", text);
    case Kind::InvalidResponse: return fmt::format("invalid response: {}", text);
    case Kind::Stream: return fmt::format("stream error: {}", text);
  }
  return {};
}

std::string ComputeErrorKind::display() const {
  switch (kind) {
    case Kind::JobFailed: return fmt::format("job failed: {}", message);
    case Kind::Cancelled: return "job cancelled";
    case Kind::QuotaExceeded: return fmt::format("quota exceeded: {}", message);
  }
  return {};
}

std::string MediaErrorKind::display() const {
  switch (kind) {
    case Kind::Invalid: return fmt::format("invalid media: {}", message);
    case Kind::TooLarge: return fmt::format("media too large: {} bytes (max {})", size, max);
  }
  return {};
}

namespace {

// Byte length of the first `max_chars` UTF-8 characters of `text` (all of it when shorter).
std::size_t prefix_of_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return i;
      ++chars;
    }
  }
  return text.size();
}

}  // namespace

std::string format_provider_http_tail(std::string_view raw_body, const std::optional<std::string>& detail,
                                      const std::optional<std::string>& request_id) {
  std::string base = detail ? *detail : std::string(raw_body.substr(0, prefix_of_chars(raw_body, 200)));
  if (request_id) return fmt::format("{} (request-id={})", base, *request_id);
  return base;
}

TravikError::TravikError(const TravikError& other)
    : kind_(other.kind_),
      message_(other.message_),
      provider_(other.provider_),
      status_(other.status_),
      number_(other.number_),
      subject_(other.subject_),
      http_(other.http_ ? std::make_unique<ProviderHttpError>(*other.http_) : nullptr),
      completion_(other.completion_),
      compute_(other.compute_),
      media_(other.media_) {}

TravikError& TravikError::operator=(const TravikError& other) {
  if (this != &other) *this = TravikError(other);
  return *this;
}

TravikError::~TravikError() = default;

TravikError TravikError::auth(std::string message) {
  TravikError e(Kind::Auth);
  e.message_ = std::move(message);
  return e;
}

TravikError TravikError::rate_limit(std::optional<std::uint64_t> retry_after_ms) {
  TravikError e(Kind::RateLimit);
  e.number_ = retry_after_ms;
  return e;
}

TravikError TravikError::timeout(std::uint64_t elapsed_ms) {
  TravikError e(Kind::Timeout);
  e.number_ = elapsed_ms;
  return e;
}

TravikError TravikError::provider(std::string provider, std::string message, std::optional<std::uint16_t> status) {
  TravikError e(Kind::Provider);
  e.provider_ = std::move(provider);
  e.message_ = std::move(message);
  e.status_ = status;
  return e;
}

TravikError TravikError::provider_http(ProviderHttpError record) {
  TravikError e(Kind::ProviderHttp);
  e.http_ = std::make_unique<ProviderHttpError>(std::move(record));
  return e;
}

TravikError TravikError::validation(std::string message, std::optional<std::string> subject) {
  TravikError e(Kind::Validation);
  e.message_ = std::move(message);
  e.subject_ = std::move(subject);
  return e;
}

TravikError TravikError::content_policy(std::string message) {
  TravikError e(Kind::ContentPolicy);
  e.message_ = std::move(message);
  return e;
}

TravikError TravikError::unsupported(std::string message) {
  TravikError e(Kind::Unsupported);
  e.message_ = std::move(message);
  return e;
}

TravikError TravikError::serialization(std::string message) {
  TravikError e(Kind::Serialization);
  e.message_ = std::move(message);
  return e;
}

TravikError TravikError::request(std::string message, std::optional<std::string> source) {
  TravikError e(Kind::Request);
  e.message_ = std::move(message);
  e.subject_ = std::move(source);
  return e;
}

TravikError TravikError::completion(CompletionErrorKind kind) {
  TravikError e(Kind::Completion);
  e.completion_ = std::move(kind);
  return e;
}

TravikError TravikError::compute(ComputeErrorKind kind) {
  TravikError e(Kind::Compute);
  e.compute_ = std::move(kind);
  return e;
}

TravikError TravikError::media(MediaErrorKind kind) {
  TravikError e(Kind::Media);
  e.media_ = std::move(kind);
  return e;
}

TravikError TravikError::tool(std::string message, std::optional<std::string> subject) {
  TravikError e(Kind::Tool);
  e.message_ = std::move(message);
  e.subject_ = std::move(subject);
  return e;
}

std::string TravikError::display() const {
  switch (kind_) {
    case Kind::Auth: return fmt::format("authentication failed: {}", message_);
    case Kind::RateLimit:
      return number_ ? fmt::format("rate limited: retry after {}ms", *number_) : std::string("rate limited");
    case Kind::Timeout: return fmt::format("timed out after {}ms", elapsed_ms());
    case Kind::Provider: return fmt::format("{} error: {}", provider_, message_);
    case Kind::ProviderHttp:
      return fmt::format("{} HTTP {} at {}: {}", http_->provider, http_->status, http_->endpoint,
                         format_provider_http_tail(http_->raw_body, http_->detail, http_->request_id));
    case Kind::Validation: return fmt::format("invalid input: {}", message_);
    case Kind::ContentPolicy: return fmt::format("content policy violation: {}", message_);
    case Kind::Unsupported: return fmt::format("unsupported: {}", message_);
    case Kind::Serialization: return fmt::format("serialization error: {}", message_);
    case Kind::Request: return fmt::format("request failed: {}", message_);
    case Kind::Completion: return fmt::format("completion error: {}", completion_.display());
    case Kind::Compute: return fmt::format("compute error: {}", compute_.display());
    case Kind::Media: return fmt::format("media error: {}", media_.display());
    case Kind::Tool: return fmt::format("tool error: {}", message_);
  }
  return {};
}

bool TravikError::is_retryable() const {
  switch (kind_) {
    case Kind::RateLimit:
    case Kind::Timeout:
    case Kind::Request: return true;
    case Kind::Provider: return !status_ || *status_ >= 500;
    case Kind::ProviderHttp: return http_->status >= 500 || http_->status == 429;
    case Kind::Compute: return compute_.kind == ComputeErrorKind::Kind::JobFailed && compute_.retryable;
    case Kind::Auth:
    case Kind::Validation:
    case Kind::ContentPolicy:
    case Kind::Unsupported:
    case Kind::Serialization:
    case Kind::Completion:
    case Kind::Media:
    case Kind::Tool: return false;
  }
  return false;
}

}  // namespace travik::llm
