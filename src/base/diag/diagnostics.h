#pragma once
// Structured diagnostics: levelled events and spans with fields, sent to one process-wide subscriber.
// Targets are the system's module paths kept as strings ("travik_llm::providers::openai"), whatever the
// C++ namespace. Use the TRAVIK_* macros: they test `enabled()` first, so a disabled event costs one
// atomic load and a compare, and its message and fields are never built.
//
// Thread-safety: every function here may be called from any thread. The span context is kept per thread:
// a Span guard shows in the lines of events emitted on the same thread while it lives. Inside a runtime task
// the thread's context is the task's own (TaskSpans): a guard held across a co_await stays current for the task
// wherever it resumes, and shows in no other task.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace travik::diag {

// Verbosity order: error is the least verbose. The numbers match the filter's level scale (0 = off).
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", ...

// What a field's value was before it became text, for exporters that keep types (JSON, OTLP attributes).
enum class FieldKind : std::uint8_t { display, text, boolean, signed_int, unsigned_int, floating };

// One `name=value` pair. `quoted` values are text and print as a quoted, escaped string; the others
// (numbers, booleans, values passed through display()) print as they are.
struct Field {
  std::string name;
  std::string value;
  bool quoted = false;
  FieldKind kind = FieldKind::display;
};

Field field(std::string_view name, std::string_view text);
inline Field field(std::string_view name, const char* text) { return field(name, std::string_view(text)); }
inline Field field(std::string_view name, const std::string& text) { return field(name, std::string_view(text)); }
Field field(std::string_view name, bool value);
Field field(std::string_view name, double value);
Field field(std::string_view name, long long value);
Field field(std::string_view name, unsigned long long value);
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Field field(std::string_view name, I value) {
  if constexpr (std::is_signed_v<I>) return field(name, static_cast<long long>(value));
  else return field(name, static_cast<unsigned long long>(value));
}
// A value printed without quotes, for texts that are already a rendering (durations, ids, enums).
Field display(std::string_view name, std::string_view text);

// A span as the subscriber sees it. `scope_level` is the level a span-name filter directive grants to
// events inside it (0 when none).
class Layer;

struct SpanRecord {
  Level level;
  std::string target;
  std::string name;
  std::vector<Field> fields;  // guarded by `mutex` once the span is open
  std::uint8_t scope_level = 0;
  std::atomic<bool> closed{false};  // set when the guard is destroyed
  // Set when the installed subscriber wants the span (console context); a span may live for layers only.
  bool for_subscriber = true;
  // The span this one hangs under: the one current on the opening thread, or the one given to a detached
  // span. Released when the span closes (under `mutex`); read it with `parent_locked()` from any span but
  // the one being opened.
  std::shared_ptr<SpanRecord> parent;
  // The layers that took the span, and beside each the data that layer keeps for it.
  std::vector<std::shared_ptr<Layer>> layers;
  std::vector<std::shared_ptr<void>> layer_data;
  // A completion span opened by a wrapping decorator sets this, so that one model call inside it records
  // into it instead of opening a second span of the same name.
  std::atomic<bool> absorbs_completion{false};
  mutable std::mutex mutex;

  // The data `layer` attached to this span, or null.
  std::shared_ptr<void> data_of(const Layer* layer) const;
  // `parent`, read under `mutex`, for walks up the tree while other spans may close.
  std::shared_ptr<SpanRecord> parent_locked() const;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::span<const SpanRecord* const> spans;  // outermost first
};

// What a subscriber answers about a span when it is created.
struct SpanInterest {
  bool enabled = false;
  std::uint8_t scope_level = 0;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Static decision for an event of this level and target, without the span context.
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual SpanInterest span_interest(Level level, std::string_view target, std::string_view name) const noexcept = 0;
  virtual void event(const Event& event) noexcept = 0;
};

// A span consumer added beside the installed subscriber (exporters). It sees spans only, never events,
// and applies its own filter. Hooks run on whichever thread opens, records or closes a span and must not
// throw.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual bool wants_span(Level level, std::string_view target, std::string_view name) const noexcept = 0;
  // Called once the record holds its opening fields and parent; returns this layer's data for the span.
  virtual std::shared_ptr<void> on_new_span(const SpanRecord& span) noexcept = 0;
  // `values` were just recorded on the open span.
  virtual void on_record(const SpanRecord& span, void* data, std::span<const Field> values) noexcept = 0;
  // The span's guard was destroyed: the span is over.
  virtual void on_close(const SpanRecord& span, void* data) noexcept = 0;
};

// The slot that holds the installed default. Installing is one compare-and-set: the first subscriber
// stays for the life of the process (it is never destroyed) and later ones are dropped. Layers are added
// and removed at any time beside it, so an exporter set up after the import-time console still sees every
// span opened from then on.
class DefaultSlot {
 public:
  // Returns false, and destroys `subscriber`, when one is installed already.
  bool install(std::unique_ptr<Subscriber> subscriber) noexcept;
  Subscriber* get() const noexcept { return current_.load(std::memory_order_acquire); }

  void add_layer(std::shared_ptr<Layer> layer);
  void remove_layer(const Layer* layer);
  // A snapshot of the layers; null when there are none.
  std::shared_ptr<const std::vector<std::shared_ptr<Layer>>> layers() const noexcept;

 private:
  std::atomic<Subscriber*> current_{nullptr};
  std::atomic<bool> has_layers_{false};
  mutable std::mutex layers_mutex_;
  std::shared_ptr<const std::vector<std::shared_ptr<Layer>>> layers_;
};

// The process-wide slot that events and spans go to.
DefaultSlot& default_slot() noexcept;

// Call sites keep the interest they looked up until the subscriber or the layers change: installing a
// subscriber and adding or removing a layer say so themselves; a subscriber whose answers change otherwise
// (a test's forwarding subscriber) calls this.
void rebuild_interest() noexcept;

namespace detail {
// Bumped by every change that can alter an answer of `enabled` or `span_interest`; starts at 1.
extern std::atomic<std::uint64_t> interest_generation;
}  // namespace detail

// A span or event site of fixed level, target and name that keeps its interest between changes of the
// subscriber and the layers: a site nobody listens to costs one atomic load and a compare, and its fields
// are never built. Declare one per site, `static constinit` or at namespace scope.
class Callsite {
 public:
  constexpr Callsite(Level level, std::string_view target, std::string_view name = {}) noexcept
      : level_(level), target_(target), name_(name) {}
  Callsite(const Callsite&) = delete;
  Callsite& operator=(const Callsite&) = delete;

  // Whether the installed subscriber or a layer wants a span of this site.
  bool span_wanted() const noexcept { return cached(span_cache_, true); }
  // Whether the installed subscriber takes an event of this site outside any span that widens its filter.
  bool event_enabled() const noexcept { return cached(event_cache_, false); }

  Level level() const noexcept { return level_; }
  std::string_view target() const noexcept { return target_; }
  std::string_view name() const noexcept { return name_; }

 private:
  // (generation << 1) | answer; 0 until first asked.
  bool cached(std::atomic<std::uint64_t>& cache, bool span) const noexcept {
    const auto generation = detail::interest_generation.load(std::memory_order_acquire);
    const auto kept = cache.load(std::memory_order_relaxed);
    if ((kept >> 1) == generation) return (kept & 1) != 0;
    return refresh(cache, span, generation);
  }
  bool refresh(std::atomic<std::uint64_t>& cache, bool span, std::uint64_t generation) const noexcept;

  Level level_;
  std::string_view target_;
  std::string_view name_;
  mutable std::atomic<std::uint64_t> span_cache_{0};
  mutable std::atomic<std::uint64_t> event_cache_{0};
};

// Builds the console subscriber from TRAVIK_LOG and NO_COLOR and installs it as the process default when
// none is installed yet. Writes to standard error, starts no thread, never fails.
void install_default_from_env() noexcept;

bool enabled(Level level, std::string_view target) noexcept;
// The same answer for an event site, from its kept interest and this thread's span context.
bool enabled(const Callsite& site) noexcept;
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) noexcept;
// Same as emit, for a subscriber other than the process default (tests, or a host that owns its own).
void emit_to(Subscriber& subscriber, Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields) noexcept;

// RAII span guard: while it lives, events on this thread carry `name{fields}:` in their context.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // A guard over nothing, for a span that someone else holds open (see `absorb_completion`).
  explicit Span(std::shared_ptr<SpanRecord> record, bool owns) : record_(std::move(record)), owns_(owns) {}
  Span(Span&& other) noexcept : record_(std::move(other.record_)), owns_(other.owns_) {}
  bool is_enabled() const noexcept { return record_ != nullptr; }

  // Gives values to fields of the open span, replacing earlier values of the same names. Does nothing on a
  // disabled span.
  void record(std::initializer_list<Field> values) noexcept;
  const std::shared_ptr<SpanRecord>& record_ptr() const noexcept { return record_; }

  // The innermost open span of this thread when it was opened to absorb one completion span and no call
  // has claimed it yet: the claim is taken (the next caller gets null).
  static std::shared_ptr<SpanRecord> claim_absorbing(std::string_view name) noexcept;

  // A span of `site` under `parent` (null: a root) that is not made current on this thread: for a span
  // that a task keeps across suspensions, entered with `Entered` where the task runs. Disabled when the
  // site is not wanted; check `site.span_wanted()` first to skip building the fields.
  static Span detached(const Callsite& site, std::shared_ptr<SpanRecord> parent,
                       std::initializer_list<Field> fields = {});
  Span() = default;
  Span& operator=(Span&& other) noexcept;

 private:
  void close() noexcept;

  std::shared_ptr<SpanRecord> record_;  // null when neither the subscriber nor a layer wants the span
  bool owns_ = true;                    // false for a guard over a span opened by someone else
};

// The innermost open span current on this thread (an open guard or an `Entered` span), or null.
std::shared_ptr<SpanRecord> current_span() noexcept;

// Makes a span, with the open spans it hangs under, the current context of this thread while the guard
// lives: events emitted meanwhile show them, spans opened meanwhile hang under it. The guard must end on
// the thread that made it, with no suspension in between. Does nothing for a disabled span.
class Entered {
 public:
  explicit Entered(const std::shared_ptr<SpanRecord>& span);
  explicit Entered(const Span& span) : Entered(span.record_ptr()) {}
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  std::vector<SpanRecord*> pushed_;
};

// Makes `span` with its open ancestors the whole span context of this thread while the guard lives (null: no
// span at all), hiding what is current here, so spans opened meanwhile hang under `span` alone and never under
// a span some other task left open on this thread. Spans opened meanwhile and still open when the guard ends
// stay current here, after the hidden ones, as they would without it. Same thread rules as `Entered`.
class EnteredAlone {
 public:
  explicit EnteredAlone(const std::shared_ptr<SpanRecord>& span) noexcept;
  ~EnteredAlone();
  EnteredAlone(const EnteredAlone&) = delete;
  EnteredAlone& operator=(const EnteredAlone&) = delete;

 private:
  std::vector<std::shared_ptr<SpanRecord>> hidden_;
  std::vector<SpanRecord*> chain_;
};

// A runtime task's own span context: the spans current while the task runs, kept while it waits, so they follow
// the task onto whatever thread resumes it and never show in another task that runs on that thread meanwhile.
// Only the thread that runs the task touches it (between EnteredTask guards it may move to another thread).
class TaskSpans {
 public:
  TaskSpans() noexcept = default;
  TaskSpans(TaskSpans&&) noexcept = default;
  TaskSpans& operator=(TaskSpans&&) noexcept = default;
  // The spans current on this thread now, for a task started here; allocates only when a span is open.
  static TaskSpans current() noexcept;
  // `span` with its open ancestors (null: no span at all).
  static TaskSpans under(const std::shared_ptr<SpanRecord>& span) noexcept;

 private:
  friend class EnteredTask;
  std::vector<std::shared_ptr<SpanRecord>> spans_;
  std::uint8_t scope_level_ = 0;
  bool entered_ = false;
};

// Makes `spans` the whole span context of this thread while the guard lives, hiding what is current here; the
// spans opened meanwhile and still open when it ends stay in `spans`, off this thread. Nothing when `spans` is
// entered already (a step of the task run inside another of its steps). Ends on the thread that made it, with no
// suspension in between; swaps, so it never allocates.
class EnteredTask {
 public:
  explicit EnteredTask(TaskSpans& spans) noexcept;
  ~EnteredTask();
  EnteredTask(const EnteredTask&) = delete;
  EnteredTask& operator=(const EnteredTask&) = delete;

 private:
  TaskSpans* spans_ = nullptr;
  bool outer_in_task_ = false;
};

// True while a runtime task runs on this thread (inside an EnteredTask guard): the span context here is then that
// task's own.
bool in_task() noexcept;

}  // namespace travik::diag

#define TRAVIK_EVENT(level, target, message, ...)                                                            \
  do {                                                                                                       \
    if (::travik::diag::enabled(level, target)) ::travik::diag::emit(level, target, message, {__VA_ARGS__}); \
  } while (0)
#define TRAVIK_TRACE(target, ...) TRAVIK_EVENT(::travik::diag::Level::trace, target, __VA_ARGS__)
#define TRAVIK_DEBUG(target, ...) TRAVIK_EVENT(::travik::diag::Level::debug, target, __VA_ARGS__)
#define TRAVIK_INFO(target, ...) TRAVIK_EVENT(::travik::diag::Level::info, target, __VA_ARGS__)
#define TRAVIK_WARN(target, ...) TRAVIK_EVENT(::travik::diag::Level::warn, target, __VA_ARGS__)
#define TRAVIK_ERROR(target, ...) TRAVIK_EVENT(::travik::diag::Level::error, target, __VA_ARGS__)
