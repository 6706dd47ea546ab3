#pragma once
// TravikError: the one error type of models, providers, engines, HTTP clients and model decorators.
// Each variant carries the payload the system defines; display() gives its exact message text.
//
// The shape every component error copies (WorkflowError, PersistError, ...): one struct per kind, a
// std::variant of them as the payload, held behind std::shared_ptr<const Payload>. An error never
// changes once built, so copies share it and every error (and every Result holding one) is one pointer
// pair, whatever the kinds carry. kind() is the variant index, so the Kind enum and the variant list the
// kinds in the same order (static_assert below). Callers read a payload with get_if<P>(); display() and
// is_retryable() visit with one overload per payload, so a kind without a text does not compile.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/result.h"
#include "net/http/http_error.h"

namespace travik::llm {

// Inner error of TravikError::Completion.
struct CompletionErrorKind {
  enum class Kind { NoContent, ModelNotFound, InvalidResponse, Stream };
  Kind kind = Kind::NoContent;
  std::string text;  // the model name or the message; empty for NoContent

  static CompletionErrorKind no_content() { return {Kind::NoContent, {}}; }
  static CompletionErrorKind model_not_found(std::string name) { return {Kind::ModelNotFound, std::move(name)}; }
  static CompletionErrorKind invalid_response(std::string m) { return {Kind::InvalidResponse, std::move(m)}; }
  static CompletionErrorKind stream(std::string m) { return {Kind::Stream, std::move(m)}; }
  std::string display() const;
};

// Inner error of TravikError::Compute.
struct ComputeErrorKind {
  enum class Kind { JobFailed, Cancelled, QuotaExceeded };
  Kind kind = Kind::Cancelled;
  std::string message;                 // JobFailed message, QuotaExceeded text
  std::optional<std::string> subject;  // JobFailed only; never shown
  bool retryable = false;              // JobFailed only

  static ComputeErrorKind job_failed(std::string m, std::optional<std::string> subject = {}, bool retryable = false) {
    return {Kind::JobFailed, std::move(m), std::move(subject), retryable};
  }
  static ComputeErrorKind cancelled() { return {Kind::Cancelled, {}, {}, false}; }
  static ComputeErrorKind quota_exceeded(std::string m) { return {Kind::QuotaExceeded, std::move(m), {}, false}; }
  std::string display() const;
};

// Inner error of TravikError::Media.
struct MediaErrorKind {
  enum class Kind { Invalid, TooLarge };
  Kind kind = Kind::Invalid;
  std::string message;                 // Invalid only
  std::optional<std::string> subject;  // Invalid only; never shown
  std::uint64_t size = 0;              // TooLarge only
  std::uint64_t max = 0;               // TooLarge only

  static MediaErrorKind invalid(std::string m, std::optional<std::string> subject = {}) {
    return {Kind::Invalid, std::move(m), std::move(subject), 0, 0};
  }
  static MediaErrorKind too_large(std::uint64_t size, std::uint64_t max) { return {Kind::TooLarge, {}, {}, size, max}; }
  std::string display() const;
};

// A failed HTTP exchange with a remote provider. Built from a response by the builders in
// provider_http_error.h; raw_body is capped at 4096 bytes plus a truncation marker.
struct ProviderHttpError {
  std::string provider;
  std::uint16_t status = 0;
  std::string endpoint;
  std::optional<std::string> request_id;
  std::optional<std::string> detail;
  std::string raw_body;
  std::optional<std::uint64_t> retry_after_ms;
};

// The tail of a provider HTTP error's message: the detail, else the first 200 characters of the raw body,
// followed by " (request-id=...)" when a request id is known.
std::string format_provider_http_tail(std::string_view raw_body, const std::optional<std::string>& detail,
                                      const std::optional<std::string>& request_id);

class TravikError {
 public:
  // Payloads, one per kind. Completion, Compute and Media carry the inner errors above, ProviderHttp the
  // ProviderHttpError record.
  struct Auth {
    std::string message;
  };
  struct RateLimit {
    std::optional<std::uint64_t> retry_after_ms;
  };
  struct Timeout {
    std::uint64_t elapsed_ms = 0;
  };
  struct Provider {
    std::string provider;
    std::string message;
    std::optional<std::uint16_t> status;
  };
  struct Validation {
    std::string message;
    std::optional<std::string> subject;  // never shown
  };
  struct ContentPolicy {
    std::string message;
  };
  struct Unsupported {
    std::string message;
  };
  struct Serialization {
    std::string message;
  };
  struct Request {
    std::string message;
    std::optional<std::string> source;  // the underlying error's text, for diagnostics only; never shown
    // The request itself is at fault (an unparseable URL, an invalid header), so sending it again cannot
    // succeed: not retryable. Never shown; the message reads as for any other transport failure.
    bool malformed = false;
  };
  struct Tool {
    std::string message;
    std::optional<std::string> subject;  // never shown
  };

  // Variant order is part of the system's contract (it numbers the kinds): Kind and Payload list the
  // kinds in the same order, checked below the class.
  enum class Kind {
    Auth,
    RateLimit,
    Timeout,
    Provider,
    ProviderHttp,
    Validation,
    ContentPolicy,
    Unsupported,
    Serialization,
    Request,
    Completion,
    Compute,
    Media,
    Tool,
  };
  using Payload =
      std::variant<Auth, RateLimit, Timeout, Provider, ProviderHttpError, Validation, ContentPolicy, Unsupported,
                   Serialization, Request, CompletionErrorKind, ComputeErrorKind, MediaErrorKind, Tool>;

  static TravikError auth(std::string message);
  static TravikError rate_limit(std::optional<std::uint64_t> retry_after_ms);
  static TravikError timeout(std::uint64_t elapsed_ms);
  static TravikError provider(std::string provider, std::string message, std::optional<std::uint16_t> status = {});
  static TravikError provider_http(ProviderHttpError record);
  static TravikError validation(std::string message, std::optional<std::string> subject = {});
  static TravikError content_policy(std::string message);
  static TravikError unsupported(std::string message);
  static TravikError serialization(std::string message);
  // `source` is the underlying error's text, kept for diagnostics only; it is never part of display().
  static TravikError request(std::string message, std::optional<std::string> source = {});
  // The Request kind for a request that could not be sent as given (Request::malformed).
  static TravikError malformed_request(std::string message);
  static TravikError completion(CompletionErrorKind kind);
  static TravikError compute(ComputeErrorKind kind);
  static TravikError media(MediaErrorKind kind);
  static TravikError tool(std::string message, std::optional<std::string> subject = {});

  Kind kind() const { return static_cast<Kind>(payload_->index()); }
  // The payload when this error is of P's kind, else null.
  template <class P>
  const P* get_if() const {
    return std::get_if<P>(payload_.get());
  }
  // The system's message text for this error.
  std::string display() const;
  // The one transient-failure test of the retry and fallback decorators: rate limits, time-outs,
  // transport failures (not malformed requests), provider errors without a status or 5xx, HTTP 5xx and
  // 429, and compute jobs that failed with their retryable flag set.
  bool is_retryable() const;

  // A transport failure as this component reports it: Transport as Request, Malformed as a malformed
  // Request (not retryable), Config as Validation, Serialization as Serialization, each with its message, so
  // display() reads as the transport's own. Implicit, so that a transport result passes on with
  // `fail(result.error())`; the one place the two error types meet.
  TravikError(const net::http::HttpError& error);  // NOLINT(google-explicit-constructor)

  // Copies share the payload. No move operations: a moved-from error would have none, and a copy costs
  // one reference count. Defined out of line: inlined into a coroutine's result, g++ 12 takes the
  // reference count of an expected holding a value for uninitialized (-Wmaybe-uninitialized).
  TravikError(const TravikError& other) noexcept;
  TravikError& operator=(const TravikError& other) noexcept;
  ~TravikError();

 private:
  explicit TravikError(Payload payload) : payload_(std::make_shared<const Payload>(std::move(payload))) {}

  std::shared_ptr<const Payload> payload_;  // never null
};

template <TravikError::Kind K, class P>
inline constexpr bool kind_holds =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), TravikError::Payload>, P>;
static_assert(std::variant_size_v<TravikError::Payload> == static_cast<std::size_t>(TravikError::Kind::Tool) + 1);
static_assert(kind_holds<TravikError::Kind::Auth, TravikError::Auth> &&
                  kind_holds<TravikError::Kind::RateLimit, TravikError::RateLimit> &&
                  kind_holds<TravikError::Kind::Timeout, TravikError::Timeout> &&
                  kind_holds<TravikError::Kind::Provider, TravikError::Provider> &&
                  kind_holds<TravikError::Kind::ProviderHttp, ProviderHttpError> &&
                  kind_holds<TravikError::Kind::Validation, TravikError::Validation> &&
                  kind_holds<TravikError::Kind::ContentPolicy, TravikError::ContentPolicy> &&
                  kind_holds<TravikError::Kind::Unsupported, TravikError::Unsupported> &&
                  kind_holds<TravikError::Kind::Serialization, TravikError::Serialization> &&
                  kind_holds<TravikError::Kind::Request, TravikError::Request> &&
                  kind_holds<TravikError::Kind::Completion, CompletionErrorKind> &&
                  kind_holds<TravikError::Kind::Compute, ComputeErrorKind> &&
                  kind_holds<TravikError::Kind::Media, MediaErrorKind> &&
                  kind_holds<TravikError::Kind::Tool, TravikError::Tool>,
              "TravikError::Payload lists the kinds in TravikError::Kind order");

template <class T>
using LlmResult = Result<T, TravikError>;

}  // namespace travik::llm
