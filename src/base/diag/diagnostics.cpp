// The process-wide diagnostics slot, the per-thread span context and the field helpers.
#include "base/diag/diagnostics.h"

#include "base/env.h"
#include "base/utf8.h"

#include "base/diag/console.h"
#include "base/diag/filter.h"

#include <algorithm>
#include <utility>
#include <fmt/format.h>
#include <unistd.h>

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
// Set while an EnteredTask guard has a task's spans entered on this thread.
thread_local bool t_in_task = false;

}  // namespace

std::shared_ptr<SpanRecord> current_span() noexcept {
  for (auto it = t_spans.spans.rbegin(); it != t_spans.spans.rend(); ++it)
    if (!(*it)->closed.load(std::memory_order_relaxed)) return *it;
  return nullptr;
}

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

Field field(std::string_view name, std::string_view text) {
  return {std::string(name), std::string(text), true, FieldKind::text};
}
Field field(std::string_view name, bool value) {
  return {std::string(name), value ? "true" : "false", false, FieldKind::boolean};
}
Field field(std::string_view name, long long value) {
  return {std::string(name), std::to_string(value), false, FieldKind::signed_int};
}
Field field(std::string_view name, unsigned long long value) {
  return {std::string(name), std::to_string(value), false, FieldKind::unsigned_int};
}
Field field(std::string_view name, double value) {
  auto text = fmt::format("{}", value);
  // Whole numbers keep a ".0" so a float field never reads as an integer.
  if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
  return {std::string(name), std::move(text), false, FieldKind::floating};
}
Field display(std::string_view name, std::string_view text) { return {std::string(name), std::string(text), false}; }

namespace detail {
std::atomic<std::uint64_t> interest_generation{1};
}  // namespace detail

void rebuild_interest() noexcept { detail::interest_generation.fetch_add(1, std::memory_order_acq_rel); }

bool DefaultSlot::install(std::unique_ptr<Subscriber> subscriber) noexcept {
  Subscriber* expected = nullptr;
  if (!current_.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) return false;
  subscriber.release();  // lives until the process ends
  rebuild_interest();
  return true;
}

void DefaultSlot::add_layer(std::shared_ptr<Layer> layer) {
  std::lock_guard lock(layers_mutex_);
  auto next =
      std::make_shared<std::vector<std::shared_ptr<Layer>>>(layers_ ? *layers_ : std::vector<std::shared_ptr<Layer>>{});
  next->push_back(std::move(layer));
  layers_ = std::move(next);
  has_layers_.store(true, std::memory_order_release);
  rebuild_interest();
}

void DefaultSlot::remove_layer(const Layer* layer) {
  std::lock_guard lock(layers_mutex_);
  if (!layers_) return;
  auto next = std::make_shared<std::vector<std::shared_ptr<Layer>>>(*layers_);
  std::erase_if(*next, [&](const auto& l) { return l.get() == layer; });
  has_layers_.store(!next->empty(), std::memory_order_release);
  layers_ = next->empty() ? nullptr : std::move(next);
  rebuild_interest();
}

std::shared_ptr<const std::vector<std::shared_ptr<Layer>>> DefaultSlot::layers() const noexcept {
  // One relaxed load keeps the cost of a span nobody but the console wants unchanged.
  if (!has_layers_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(layers_mutex_);
  return layers_;
}

std::shared_ptr<void> SpanRecord::data_of(const Layer* layer) const {
  for (std::size_t i = 0; i < layers.size(); ++i)
    if (layers[i].get() == layer) return layer_data[i];
  return nullptr;
}

std::shared_ptr<SpanRecord> SpanRecord::parent_locked() const {
  std::lock_guard lock(mutex);
  return parent;
}

bool Callsite::refresh(std::atomic<std::uint64_t>& cache, bool span, std::uint64_t generation) const noexcept {
  bool answer = false;
  if (Subscriber* subscriber = default_slot().get()) {
    answer = span ? subscriber->span_interest(level_, target_, name_).enabled : subscriber->enabled(level_, target_);
  }
  if (span && !answer) {
    if (const auto layers = default_slot().layers()) {
      for (const auto& layer : *layers) answer = answer || layer->wants_span(level_, target_, name_);
    }
  }
  // A change that raced with this lookup bumped the generation again, so the next call asks anew.
  cache.store((generation << 1) | (answer ? 1 : 0), std::memory_order_relaxed);
  return answer;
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
    const bool ansi = colour_for(STDERR_FILENO);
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

bool enabled(const Callsite& site) noexcept {
  return t_spans.scope_level >= static_cast<std::uint8_t>(site.level()) || site.event_enabled();
}

void emit_to(Subscriber& subscriber, Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields) noexcept {
  try {
    t_spans.prune();
    std::vector<const SpanRecord*> spans;
    spans.reserve(t_spans.spans.size());
    for (const auto& s : t_spans.spans)
      if (s->for_subscriber) spans.push_back(s.get());
    subscriber.event(Event{level, target, message, fields, spans});
  } catch (...) {
    // Logging is noexcept: an event that cannot be built or written is dropped, never thrown into the caller.
  }
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  if (Subscriber* subscriber = default_slot().get()) {
    emit_to(*subscriber, level, target, message, std::span<const Field>(fields.begin(), fields.size()));
  }
}

namespace {

// A record for a span that the subscriber or a layer wants, with the layers' data attached; null when
// nobody wants it. `parent` is the span it hangs under.
std::shared_ptr<SpanRecord> open_record(Level level, std::string_view target, std::string_view name,
                                        std::initializer_list<Field> fields, std::shared_ptr<SpanRecord> parent) {
  Subscriber* subscriber = default_slot().get();
  const auto layers = default_slot().layers();
  SpanInterest interest;
  if (subscriber != nullptr) interest = subscriber->span_interest(level, target, name);
  std::vector<std::shared_ptr<Layer>> takers;
  if (layers) {
    for (const auto& layer : *layers)
      if (layer->wants_span(level, target, name)) takers.push_back(layer);
  }
  if (!interest.enabled && takers.empty()) return nullptr;
  auto record = std::make_shared<SpanRecord>();
  record->level = level;
  record->target = std::string(target);
  record->name = std::string(name);
  record->fields = std::vector<Field>(fields);
  record->scope_level = interest.enabled ? interest.scope_level : 0;
  record->for_subscriber = interest.enabled;
  record->parent = std::move(parent);
  if (!takers.empty()) {
    record->layer_data.reserve(takers.size());
    for (const auto& layer : takers) record->layer_data.push_back(layer->on_new_span(*record));
    record->layers = std::move(takers);
  }
  return record;
}

}  // namespace

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  t_spans.prune();
  record_ = open_record(level, target, name, fields, t_spans.spans.empty() ? nullptr : t_spans.spans.back());
  if (!record_) return;
  t_spans.spans.push_back(record_);
  t_spans.prune();
}

Span Span::detached(const Callsite& site, std::shared_ptr<SpanRecord> parent, std::initializer_list<Field> fields) {
  if (!site.span_wanted()) return Span();
  Span span;
  span.record_ = open_record(site.level(), site.target(), site.name(), fields, std::move(parent));
  return span;
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    close();
    record_ = std::move(other.record_);
    owns_ = other.owns_;
  }
  return *this;
}

Span::~Span() { close(); }

void Span::close() noexcept {
  if (!record_ || !owns_) return;
  // The guard may be destroyed on another thread than the one that entered it (after a co_await); the
  // entering thread then drops the closed span the next time it looks at its stack.
  record_->closed.store(true, std::memory_order_relaxed);
  t_spans.prune();
  for (std::size_t i = 0; i < record_->layers.size(); ++i)
    record_->layers[i]->on_close(*record_, record_->layer_data[i].get());
  // Parents are needed only while children open; letting go here keeps long chains from piling up.
  std::shared_ptr<SpanRecord> parent;
  {
    std::lock_guard lock(record_->mutex);
    parent.swap(record_->parent);
  }
  record_.reset();
}

Entered::Entered(const std::shared_ptr<SpanRecord>& span) {
  if (!span) return;
  try {
    // The span and its open ancestors not already current here, outermost first.
    std::vector<std::shared_ptr<SpanRecord>> chain;
    for (auto up = span; up; up = up->parent_locked()) {
      if (up->closed.load(std::memory_order_relaxed)) continue;
      if (std::any_of(t_spans.spans.begin(), t_spans.spans.end(), [&](const auto& s) { return s == up; })) break;
      chain.push_back(up);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      pushed_.push_back(it->get());
      t_spans.spans.push_back(std::move(*it));
    }
    t_spans.prune();
  } catch (...) {
    // Out of memory while entering: the span is not current here, which only leaves it off this thread's events.
  }
}

Entered::~Entered() {
  for (auto it = pushed_.rbegin(); it != pushed_.rend(); ++it) {
    auto found =
        std::find_if(t_spans.spans.rbegin(), t_spans.spans.rend(), [&](const auto& s) { return s.get() == *it; });
    if (found != t_spans.spans.rend()) t_spans.spans.erase(std::next(found).base());
  }
  if (!pushed_.empty()) t_spans.prune();
}

EnteredAlone::EnteredAlone(const std::shared_ptr<SpanRecord>& span) noexcept : hidden_(std::move(t_spans.spans)) {
  t_spans.spans.clear();
  try {
    for (auto up = span; up; up = up->parent_locked()) {
      if (up->closed.load(std::memory_order_relaxed)) continue;
      chain_.push_back(up.get());
      t_spans.spans.push_back(up);
    }
    std::reverse(t_spans.spans.begin(), t_spans.spans.end());
  } catch (...) {
    // Out of memory while entering: the spans opened meanwhile are roots, which only loses their nesting.
  }
  t_spans.prune();
}

EnteredAlone::~EnteredAlone() {
  auto here = std::move(t_spans.spans);
  t_spans.spans = std::move(hidden_);
  try {
    for (auto& s : here)
      if (std::find(chain_.begin(), chain_.end(), s.get()) == chain_.end()) t_spans.spans.push_back(std::move(s));
  } catch (...) {
    // Out of memory: a span opened meanwhile is left off this thread's later events, nothing else.
  }
  t_spans.prune();
}

TaskSpans TaskSpans::current() noexcept {
  TaskSpans out;
  t_spans.prune();
  if (t_spans.spans.empty()) return out;
  try {
    out.spans_ = t_spans.spans;
    out.scope_level_ = t_spans.scope_level;
  } catch (...) {
    // Out of memory: the task's spans are roots, which only loses their nesting.
    out.spans_.clear();
  }
  return out;
}

TaskSpans TaskSpans::under(const std::shared_ptr<SpanRecord>& span) noexcept {
  TaskSpans out;
  try {
    for (auto up = span; up; up = up->parent_locked()) {
      if (up->closed.load(std::memory_order_relaxed)) continue;
      out.spans_.push_back(up);
    }
    std::reverse(out.spans_.begin(), out.spans_.end());
  } catch (...) {
    out.spans_.clear();  // out of memory: roots, as above
  }
  for (const auto& s : out.spans_) out.scope_level_ = std::max(out.scope_level_, s->scope_level);
  return out;
}

EnteredTask::EnteredTask(TaskSpans& spans) noexcept {
  if (spans.entered_) return;
  spans.entered_ = true;
  spans_ = &spans;
  outer_in_task_ = std::exchange(t_in_task, true);
  std::swap(t_spans.spans, spans.spans_);
  std::swap(t_spans.scope_level, spans.scope_level_);
}

EnteredTask::~EnteredTask() {
  if (spans_ == nullptr) return;
  std::swap(t_spans.spans, spans_->spans_);
  std::swap(t_spans.scope_level, spans_->scope_level_);
  spans_->entered_ = false;
  t_in_task = outer_in_task_;
}

bool in_task() noexcept { return t_in_task; }

void Span::record(std::initializer_list<Field> values) noexcept {
  if (!record_) return;
  try {
    {
      std::lock_guard lock(record_->mutex);
      for (const auto& value : values) {
        auto it = std::find_if(record_->fields.begin(), record_->fields.end(),
                               [&](const Field& f) { return f.name == value.name; });
        if (it != record_->fields.end()) *it = value;
        else record_->fields.push_back(value);
      }
    }
    const std::span<const Field> recorded(values.begin(), values.size());
    for (std::size_t i = 0; i < record_->layers.size(); ++i)
      record_->layers[i]->on_record(*record_, record_->layer_data[i].get(), recorded);
  } catch (...) {
    // Recording is noexcept: values that cannot be stored are dropped from the span, never thrown into the caller.
  }
}

std::shared_ptr<SpanRecord> Span::claim_absorbing(std::string_view name) noexcept {
  t_spans.prune();
  if (t_spans.spans.empty()) return nullptr;
  const auto& top = t_spans.spans.back();
  if (top->name != name) return nullptr;
  bool expected = true;
  if (!top->absorbs_completion.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) return nullptr;
  return top;
}

}  // namespace travik::diag
