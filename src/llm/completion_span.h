#pragma once
// The span around one model call ("llm.complete" or "llm.stream"): opened with `provider` and `model`,
// it records `duration_ms` when it ends and, for a whole answer, the token counts and `finish_reason`.
// When the caller already opened such a span to wrap this call (a tracing decorator), the call records
// into that span instead of opening a second one, so one call is one span.
#include <chrono>
#include <string_view>

#include "base/diag/diagnostics.h"

namespace travik::llm {

struct CompletionResponse;

class CompletionSpan {
 public:
  // `name` is "llm.complete" or "llm.stream". `absorbing` marks a span that a call inside it may take over.
  CompletionSpan(std::string_view target, std::string_view name, std::string_view provider, std::string_view model,
                 bool absorbing = false);
  // Records `duration_ms` (whole milliseconds since opening), then the span closes.
  ~CompletionSpan();
  CompletionSpan(const CompletionSpan&) = delete;
  CompletionSpan& operator=(const CompletionSpan&) = delete;

  // Token counts when the answer carries usage, then `finish_reason` when it carries one.
  void record_response(const CompletionResponse& response) noexcept;
  diag::Span& span() noexcept { return span_; }

 private:
  diag::Span span_;
  std::chrono::steady_clock::time_point started_;
};

// Whole milliseconds from `started` to now; 0 if the clock went backwards, saturating at the maximum.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) noexcept;

}  // namespace travik::llm
