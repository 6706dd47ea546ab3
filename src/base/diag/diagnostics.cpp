// The process-wide diagnostics slot, the per-thread span context and the field helpers.
#include "base/diag/diagnostics.h"

#include "base/env.h"
#include "base/utf8.h"

#include "base/diag/console.h"
#include "base/diag/filter.h"

#include <algorithm>
#include <fmt/format.h>

namespace travik::diag {
namespace {

// The spans entered on this thread, outermost first, and the highest level their filter directives grant.
struct SpanStack {
  std::vector<std::shared_ptr<SpanRecord>> spans;
  std::uint8_t scope_level = 0;

  // Drops spans whose guard was destroyed on another thread, then recomputes the granted level.
  void prune() {
    std::erase_if(spans, [](const auto& s) { return s->closed.load(std::memory_order_relaxed); });
    scope_level = 0;
    for (const auto& s : spans) scope_level = std::max(scope_level, s->scope_level);
  }
};

thread_local SpanStack t_spans;

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?";
}

Field field(std::string_view name, std::string_view text) { return {std::string(name), std::string(text), true}; }
Field field(std::string_view name, bool value) { return {std::string(name), value ? "true" : "false", false}; }
Field field(std::string_view name, long long value) { return {std::string(name), std::to_string(value), false}; }
Field field(std::string_view name, unsigned long long value) {
  return {std::string(name), std::to_string(value), false};
}
Field field(std::string_view name, double value) {
  auto text = fmt::format("{}", value);
  // Whole numbers keep a ".0" so a float field never reads as an integer.
  if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
  return {std::string(name), std::move(text), false};
}
Field display(std::string_view name, std::string_view text) { return {std::string(name), std::string(text), false}; }

bool DefaultSlot::install(std::unique_ptr<Subscriber> subscriber) noexcept {
  Subscriber* expected = nullptr;
  if (!current_.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) return false;
  subscriber.release();  // lives until the process ends
  return true;
}

DefaultSlot& default_slot() noexcept {
  static DefaultSlot slot;
  return slot;
}

}  // namespace travik::diag

// Exported so a second extension loaded in the same process (the test-only one links its own copy of the
// core) can find the subscriber installed by the `travik` module and emit through it.
extern "C" __attribute__((visibility("default"))) travik::diag::DefaultSlot* travik_diag_default_slot() {
  return &travik::diag::default_slot();
}

namespace travik::diag {

void install_default_from_env() noexcept {
  try {
    // Colour is off only when NO_COLOR is set, valid text and not empty.
    const auto no_color = env_value("NO_COLOR");
    const bool ansi = !(no_color && !no_color->empty() && valid_utf8(*no_color));
    auto value = env_value("TRAVIK_LOG");
    if (value && !valid_utf8(*value)) value.reset();
    default_slot().install(
        std::make_unique<ConsoleSubscriber>(Filter::from_env_value(value ? value->c_str() : nullptr), ansi));
  } catch (...) {
    // A failing logging set-up never fails the import.
  }
}

bool enabled(Level level, std::string_view target) noexcept {
  Subscriber* subscriber = default_slot().get();
  if (subscriber == nullptr) return false;
  if (t_spans.scope_level >= static_cast<std::uint8_t>(level)) return true;
  return subscriber->enabled(level, target);
}

void emit_to(Subscriber& subscriber, Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields) noexcept {
  try {
    t_spans.prune();
    std::vector<const SpanRecord*> spans;
    spans.reserve(t_spans.spans.size());
    for (const auto& s : t_spans.spans) spans.push_back(s.get());
    subscriber.event(Event{level, target, message, fields, spans});
  } catch (...) {
  }
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  if (Subscriber* subscriber = default_slot().get()) {
    emit_to(*subscriber, level, target, message, std::span<const Field>(fields.begin(), fields.size()));
  }
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  Subscriber* subscriber = default_slot().get();
  if (subscriber == nullptr) return;
  const auto interest = subscriber->span_interest(level, target, name);
  if (!interest.enabled) return;
  record_ = std::make_shared<SpanRecord>();
  record_->level = level;
  record_->target = std::string(target);
  record_->name = std::string(name);
  record_->fields = std::vector<Field>(fields);
  record_->scope_level = interest.scope_level;
  t_spans.prune();
  t_spans.spans.push_back(record_);
  t_spans.prune();
}

Span::~Span() {
  if (!record_) return;
  // The guard may be destroyed on another thread than the one that entered it (after a co_await); the
  // entering thread then drops the closed span the next time it looks at its stack.
  record_->closed.store(true, std::memory_order_relaxed);
  t_spans.prune();
}

}  // namespace travik::diag
