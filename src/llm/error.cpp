// Display texts and the retry test of TravikError.
#include "llm/error.h"

#include <fmt/format.h>

#include "base/utf8_chars.h"

namespace travik::llm {

// Builds the errors shared by the model layer, renders their message text and decides whether a
// failed call is worth repeating. The named factories each wrap one payload struct in a variant
// that is immutable from then on, and an HTTP client error is routed through those same factories.
// Both the text and the retry decision come from visiting that variant with one overload per
// payload. The Completion, Compute and Media kinds delegate their wording to an inner error, whose
// text follows an outer prefix.
std::string CompletionErrorKind::display() const {
  switch (kind) {
    case Kind::NoContent: return "model returned no content";
    case Kind::ModelNotFound: return fmt::format("model not found: {}", text);
    case Kind::InvalidResponse: return fmt::format("invalid response: {}", text);
    case Kind::Stream: return fmt::format("stream error: {}", text);
  }
  // Reached only when kind holds a value outside the enumerators; the switch has no default, so
  // compilers can warn about an enumerator left out.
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

// TooLarge is worded from size and max alone, so too_large(20, 10) reads "media too large: 20
// bytes (max 10)".
std::string MediaErrorKind::display() const {
  switch (kind) {
    case Kind::Invalid: return fmt::format("invalid media: {}", message);
    case Kind::TooLarge: return fmt::format("media too large: {} bytes (max {})", size, max);
  }
  return {};
}

std::string format_provider_http_tail(std::string_view raw_body, const std::optional<std::string>& detail,
                                      const std::optional<std::string>& request_id) {
  // A detail that is present but empty still wins over the raw body; only an absent one falls back
  // to it.
  std::string base = detail ? *detail : std::string(utf8_first_chars(raw_body, 200));
  // With detail "slow down" and request id "r1" the tail is "slow down (request-id=r1)".
  if (request_id) return fmt::format("{} (request-id={})", base, *request_id);
  return base;
}

TravikError::TravikError(const TravikError& other) noexcept = default;

// Delegates to the copy constructor with the error the lambda builds, so a converted error gets
// its payload from a factory like any other. The detail of Transport and Config errors is kept as
// source or subject, which display() leaves out; for Malformed and Serialization it is dropped.
TravikError::TravikError(const net::http::HttpError& error)
    : TravikError([&]() -> TravikError {
        using Kind = net::http::HttpError::Kind;
        switch (error.kind()) {
          case Kind::Transport: return request(error.message(), error.detail());
          case Kind::Malformed: return malformed_request(error.message());
          case Kind::Config: return validation(error.message(), error.detail());
          case Kind::Serialization: return serialization(error.message());
        }
        // A kind outside the enumerators becomes a plain Request, which counts as retryable
        // because malformed stays false.
        return request(error.message());
      }()) {}
TravikError& TravikError::operator=(const TravikError& other) noexcept = default;
TravikError::~TravikError() = default;

// Naming the payload struct is what selects the kind: Auth, ContentPolicy, Unsupported and
// Serialization each hold just one string and differ only by type.
TravikError TravikError::auth(std::string message) { return TravikError(Auth{std::move(message)}); }

TravikError TravikError::rate_limit(std::optional<std::uint64_t> retry_after_ms) {
  return TravikError(RateLimit{retry_after_ms});
}

TravikError TravikError::timeout(std::uint64_t elapsed_ms) { return TravikError(Timeout{elapsed_ms}); }

// The status does not appear in the message but drives is_retryable(): leaving it out makes the
// error retryable.
TravikError TravikError::provider(std::string provider, std::string message, std::optional<std::uint16_t> status) {
  return TravikError(Provider{std::move(provider), std::move(message), status});
}

TravikError TravikError::provider_http(ProviderHttpError record) { return TravikError(std::move(record)); }

TravikError TravikError::validation(std::string message, std::optional<std::string> subject) {
  return TravikError(Validation{std::move(message), std::move(subject)});
}

TravikError TravikError::content_policy(std::string message) { return TravikError(ContentPolicy{std::move(message)}); }

TravikError TravikError::unsupported(std::string message) { return TravikError(Unsupported{std::move(message)}); }

TravikError TravikError::serialization(std::string message) { return TravikError(Serialization{std::move(message)}); }

// malformed keeps its default of false, so errors built here are retryable.
TravikError TravikError::request(std::string message, std::optional<std::string> source) {
  return TravikError(Request{std::move(message), std::move(source)});
}

TravikError TravikError::malformed_request(std::string message) {
  // The nullopt fills the source position so that true lands on malformed, the third member of the
  // aggregate.
  return TravikError(Request{std::move(message), std::nullopt, true});
}

// The inner error is itself a variant alternative, so it becomes the payload directly, without a
// wrapper struct.
TravikError TravikError::completion(CompletionErrorKind kind) { return TravikError(std::move(kind)); }

TravikError TravikError::compute(ComputeErrorKind kind) { return TravikError(std::move(kind)); }

TravikError TravikError::media(MediaErrorKind kind) { return TravikError(std::move(kind)); }

TravikError TravikError::tool(std::string message, std::optional<std::string> subject) {
  return TravikError(Tool{std::move(message), std::move(subject)});
}

namespace {

// One overload per payload and no catch-all: a new kind without a text does not compile.
struct DisplayText {
  std::string operator()(const TravikError::Auth& e) const {
    return fmt::format("authentication failed: {}", e.message);
  }
  std::string operator()(const TravikError::RateLimit& e) const {
    // Tests whether a delay is present, not its value: a delay of 0 reads "rate limited: retry
    // after 0ms".
    return e.retry_after_ms ? fmt::format("rate limited: retry after {}ms", *e.retry_after_ms)
                            : std::string("rate limited");
  }
  std::string operator()(const TravikError::Timeout& e) const {
    return fmt::format("timed out after {}ms", e.elapsed_ms);
  }
  std::string operator()(const TravikError::Provider& e) const {
    return fmt::format("{} error: {}", e.provider, e.message);
  }
  std::string operator()(const ProviderHttpError& e) const {
    // For example "acme HTTP 503 at /v1/chat: overloaded (request-id=r1)". The record's
    // retry_after_ms is not part of the text.
    return fmt::format("{} HTTP {} at {}: {}", e.provider, e.status, e.endpoint,
                       format_provider_http_tail(e.raw_body, e.detail, e.request_id));
  }
  std::string operator()(const TravikError::Validation& e) const { return fmt::format("invalid input: {}", e.message); }
  std::string operator()(const TravikError::ContentPolicy& e) const {
    return fmt::format("content policy violation: {}", e.message);
  }
  std::string operator()(const TravikError::Unsupported& e) const { return fmt::format("unsupported: {}", e.message); }
  std::string operator()(const TravikError::Serialization& e) const {
    return fmt::format("serialization error: {}", e.message);
  }
  std::string operator()(const TravikError::Request& e) const { return fmt::format("request failed: {}", e.message); }
  std::string operator()(const CompletionErrorKind& e) const {
    // Prefixes add up: model_not_found("m1") displays as "completion error: model not found: m1".
    return fmt::format("completion error: {}", e.display());
  }
  std::string operator()(const ComputeErrorKind& e) const { return fmt::format("compute error: {}", e.display()); }
  std::string operator()(const MediaErrorKind& e) const { return fmt::format("media error: {}", e.display()); }
  std::string operator()(const TravikError::Tool& e) const { return fmt::format("tool error: {}", e.message); }
};

// As DisplayText, one overload per payload.
struct Retryable {
  bool operator()(const TravikError::Auth&) const { return false; }
  bool operator()(const TravikError::RateLimit&) const { return true; }
  bool operator()(const TravikError::Timeout&) const { return true; }
  // Stricter than the ProviderHttpError rule: no status or 503 gives true, while 404 and also 429
  // give false.
  bool operator()(const TravikError::Provider& e) const { return !e.status || *e.status >= 500; }
  // 429 is the one status below 500 that is retried; 400 or 404 would be returned to the caller at
  // once.
  bool operator()(const ProviderHttpError& e) const { return e.status >= 500 || e.status == 429; }
  bool operator()(const TravikError::Validation&) const { return false; }
  bool operator()(const TravikError::ContentPolicy&) const { return false; }
  bool operator()(const TravikError::Unsupported&) const { return false; }
  bool operator()(const TravikError::Serialization&) const { return false; }
  bool operator()(const TravikError::Request& e) const { return !e.malformed; }
  bool operator()(const CompletionErrorKind&) const { return false; }
  // The kind is checked as well as the flag, so a Cancelled or QuotaExceeded error is final even
  // if its retryable member is set.
  bool operator()(const ComputeErrorKind& e) const {
    return e.kind == ComputeErrorKind::Kind::JobFailed && e.retryable;
  }
  bool operator()(const MediaErrorKind&) const { return false; }
  bool operator()(const TravikError::Tool&) const { return false; }
};

}  // namespace

// payload_ is never null, so it is dereferenced unchecked; a copied error shares the payload and
// gives the same text.
std::string TravikError::display() const { return std::visit(DisplayText{}, *payload_); }

// Depends on the payload alone, not on how many attempts were made; limiting those is left to the
// caller's loop.
bool TravikError::is_retryable() const { return std::visit(Retryable{}, *payload_); }

}  // namespace travik::llm
