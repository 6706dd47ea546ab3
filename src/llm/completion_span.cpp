// Opening or joining the span of one model call and recording what the call learned.
#include "llm/completion_span.h"

#include <limits>

#include "llm/completion.h"

namespace travik::llm {
namespace {

diag::Span open_or_join(std::string_view target, std::string_view name, std::string_view provider,
                        std::string_view model, bool absorbing) {
  if (!absorbing) {
    // A decorator's span of the same name, still waiting for the call it wraps: record into it.
    if (auto outer = diag::Span::claim_absorbing(name)) return diag::Span(std::move(outer), false);
  }
  diag::Span span(diag::Level::info, target, name, {diag::field("provider", provider), diag::field("model", model)});
  if (absorbing && span.is_enabled()) span.record_ptr()->absorbs_completion.store(true, std::memory_order_release);
  return span;
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (now <= started) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  return static_cast<std::uint64_t>(ms);
}

CompletionSpan::CompletionSpan(std::string_view target, std::string_view name, std::string_view provider,
                               std::string_view model, bool absorbing)
    : span_(open_or_join(target, name, provider, model, absorbing)), started_(std::chrono::steady_clock::now()) {}

CompletionSpan::~CompletionSpan() {
  if (!span_.is_enabled()) return;
  // An outer span nobody joined stops offering itself before it closes.
  span_.record_ptr()->absorbs_completion.store(false, std::memory_order_release);
  span_.record({diag::field("duration_ms", elapsed_ms(started_))});
}

void CompletionSpan::record_response(const CompletionResponse& response) noexcept {
  if (!span_.is_enabled()) return;
  if (response.usage) {
    span_.record({diag::field("prompt_tokens", response.usage->prompt_tokens),
                  diag::field("completion_tokens", response.usage->completion_tokens),
                  diag::field("total_tokens", response.usage->total_tokens)});
  }
  if (response.finish_reason) span_.record({diag::field("finish_reason", *response.finish_reason)});
}

}  // namespace travik::llm
