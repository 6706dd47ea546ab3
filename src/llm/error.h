#pragma once
// TravikError: the one error type of models, providers, engines, HTTP clients and model decorators.
// Each variant carries the payload the system defines; display() gives its exact message text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"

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
  // Variant order is part of the system's contract (it numbers the kinds).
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
  static TravikError completion(CompletionErrorKind kind);
  static TravikError compute(ComputeErrorKind kind);
  static TravikError media(MediaErrorKind kind);
  static TravikError tool(std::string message, std::optional<std::string> subject = {});

  Kind kind() const { return kind_; }
  // The system's message text for this error.
  std::string display() const;
  // The one transient-failure test of the retry and fallback decorators.
  bool is_retryable() const;

  // Payload accessors; each is meaningful only for the kinds named.
  const std::string& message() const { return message_; }                        // Auth..Tool text fields
  const std::string& provider_name() const { return provider_; }                 // Provider
  std::optional<std::uint16_t> status() const { return status_; }                // Provider
  std::optional<std::uint64_t> retry_after_ms() const { return number_; }        // RateLimit
  std::uint64_t elapsed_ms() const { return number_.value_or(0); }               // Timeout
  const std::optional<std::string>& subject() const { return subject_; }         // Validation, Tool
  const std::optional<std::string>& source() const { return subject_; }          // Request
  const ProviderHttpError& http() const { return *http_; }                       // ProviderHttp
  const CompletionErrorKind& completion_kind() const { return completion_; }     // Completion
  const ComputeErrorKind& compute_kind() const { return compute_; }              // Compute
  const MediaErrorKind& media_kind() const { return media_; }                    // Media

  TravikError(const TravikError& other);
  TravikError& operator=(const TravikError& other);
  TravikError(TravikError&&) noexcept = default;
  TravikError& operator=(TravikError&&) noexcept = default;
  ~TravikError();

 private:
  explicit TravikError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string message_;
  std::string provider_;
  std::optional<std::uint16_t> status_;
  std::optional<std::uint64_t> number_;
  std::optional<std::string> subject_;
  std::unique_ptr<ProviderHttpError> http_;
  CompletionErrorKind completion_;
  ComputeErrorKind compute_;
  MediaErrorKind media_;
};

template <class T>
using LlmResult = Result<T, TravikError>;

}  // namespace travik::llm
