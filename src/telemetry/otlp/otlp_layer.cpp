// Span ids, attributes, status and sampling of the OTLP bridge.
#include "telemetry/otlp/otlp_layer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/env.h"

namespace travik::telemetry::otlp {
namespace {

// Working state of one open span, kept alive by the untyped pointer that on_new_span returns. The
// mutex guards the record because late fields, a child reading the ids and the close may come from
// different threads.
struct SpanData {
  std::mutex mutex;
  FinishedSpan span;
  // Stored so that children can inherit the decision under a parent-based sampler. An unsampled
  // span is still tracked and is discarded only in on_close.
  bool sampled = true;
};

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  // One engine per thread, seeded on first use, so drawing an id needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::array<std::uint8_t, N> out{};
  do {
    // Each draw fills up to eight bytes, low byte first: an 8-byte span id takes one draw and a
    // 16-byte trace id takes two.
    for (std::size_t i = 0; i < N; i += 8) {
      const auto v = engine();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  } while (std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; }));  // all-zero ids are invalid
  return out;
}

std::uint64_t now_unix_nano() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Turns the field's text back into a typed value according to its kind. An integer that does not
// parse stays 0, and a boolean is true only for the exact text "true".
AttributeValue attribute(const diag::Field& f) {
  switch (f.kind) {
    case diag::FieldKind::boolean: return f.value == "true";
    case diag::FieldKind::signed_int: {
      std::int64_t v = 0;
      std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
      return v;
    }
    case diag::FieldKind::unsigned_int: {
      std::uint64_t v = 0;
      std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
      // Beyond the signed range the number goes as text rather than wrapped.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return f.value;
      return static_cast<std::int64_t>(v);
    }
    case diag::FieldKind::floating: return std::strtod(f.value.c_str(), nullptr);
    case diag::FieldKind::text:
    case diag::FieldKind::display: return f.value;
  }
  return f.value;
}

// Used for both the opening fields and later records, so a repeated name replaces its value in
// place, even at the limit. With a limit of 2, the fields a, b, c, a store a and b, count c as
// dropped and then update a.
void apply(FinishedSpan& span, std::span<const diag::Field> fields, std::size_t limit) {
  for (const auto& f : fields) {
    if (f.name == "otel.status_code") {
      std::string v = f.value;
      // Case is ignored, so "error" and "Error" both match. Other text sets the status back to
      // unset, and the field itself never takes up an attribute slot.
      for (auto& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      span.status = v == "ERROR" ? StatusCode::error : v == "OK" ? StatusCode::ok : StatusCode::unset;
      continue;
    }
    auto it =
        std::find_if(span.attributes.begin(), span.attributes.end(), [&](const auto& a) { return a.first == f.name; });
    if (it != span.attributes.end()) it->second = attribute(f);
    else if (span.attributes.size() < limit) span.attributes.emplace_back(f.name, attribute(f));
    else ++span.dropped_attributes;
  }
}

}  // namespace

Sampler Sampler::from_env() {
  Sampler s;
  auto name = env_value("OTEL_TRACES_SAMPLER");
  if (!name) return s;
  double arg = 1.0;
  if (auto a = env_value("OTEL_TRACES_SAMPLER_ARG")) {
    char* end = nullptr;
    const double v = std::strtod(a->c_str(), &end);
    // The argument counts only if some number was read and it lies in 0 to 1; the range test also
    // rejects NaN. Otherwise the ratio stays 1.0.
    if (end != a->c_str() && v >= 0.0 && v <= 1.0) arg = v;
  }
  // A name not listed here leaves the defaults in place, which is also how "parentbased_always_on"
  // gets its meaning.
  if (*name == "always_on") s = {Root::always_on, 1.0, false};
  else if (*name == "always_off") s = {Root::always_off, 0.0, false};
  else if (*name == "traceidratio") s = {Root::ratio, arg, false};
  else if (*name == "parentbased_always_off") s = {Root::always_off, 0.0, true};
  else if (*name == "parentbased_traceidratio") s = {Root::ratio, arg, true};
  return s;
}

bool Sampler::sample_root(const std::array<std::uint8_t, 16>& trace_id) const {
  switch (root) {
    case Root::always_on: return true;
    case Root::always_off: return false;
    case Root::ratio: {
      std::uint64_t low = 0;
      // Reads the last eight bytes as a big-endian number and compares its top 63 bits with the
      // ratio scaled to 2^63. A ratio of 0.25 gives a threshold of 2^61. The result depends only
      // on the trace id, so spans of one trace get the same answer.
      for (int i = 8; i < 16; ++i) low = (low << 8) | trace_id[i];
      return static_cast<double>(low >> 1) < ratio * static_cast<double>(std::uint64_t{1} << 63);
    }
  }
  return true;
}

OtlpLayer::OtlpLayer(diag::Filter filter, std::shared_ptr<BatchProcessor> processor, Sampler sampler,
                     std::size_t attribute_limit)
    : filter_(std::move(filter)),
      processor_(std::move(processor)),
      sampler_(sampler),
      attribute_limit_(attribute_limit) {}

// Only the filter decides here. Sampling is settled in on_new_span, once the trace id is known.
bool OtlpLayer::wants_span(diag::Level level, std::string_view target, std::string_view name) const noexcept {
  return filter_.span_interest(level, target, name).enabled;
}

std::shared_ptr<void> OtlpLayer::on_new_span(const diag::SpanRecord& span) noexcept {
  try {
    auto data = std::make_shared<SpanData>();
    data->span.name = span.name;
    data->span.span_id = random_id<8>();
    data->span.start_unix_nano = now_unix_nano();
    // The nearest ancestor this layer admitted is the parent.
    std::shared_ptr<void> parent;
    // Ancestors above the direct parent may be closing on other threads: read their links under their locks.
    for (auto up = span.parent; up != nullptr && !parent; up = up->parent_locked()) parent = up->data_of(this);
    // The parent's lock ends with this block, before the new span's own field lock is taken, so
    // the two are not held together.
    if (parent) {
      auto& p = *static_cast<SpanData*>(parent.get());
      std::lock_guard lock(p.mutex);
      data->span.trace_id = p.span.trace_id;
      data->span.parent_span_id = p.span.span_id;
      // Without parent-based sampling the inherited trace id is judged afresh, whatever the
      // parent's result was.
      data->sampled = sampler_.parent_based ? p.sampled : sampler_.sample_root(data->span.trace_id);
    } else {
      data->span.trace_id = random_id<16>();
      data->sampled = sampler_.sample_root(data->span.trace_id);
    }
    // This lock covers reading the source fields. The new record needs none, since no other thread
    // can reach it before it is returned.
    std::lock_guard lock(span.mutex);
    apply(data->span, span.fields, attribute_limit_);
    return data;
  } catch (...) {
    // Span hooks are noexcept: a span this layer cannot set up is not exported (no data means not tracked).
    return nullptr;
  }
}

void OtlpLayer::on_record(const diag::SpanRecord&, void* data, std::span<const diag::Field> values) noexcept {
  if (data == nullptr) return;
  auto& d = *static_cast<SpanData*>(data);
  std::lock_guard lock(d.mutex);
  try {
    apply(d.span, values, attribute_limit_);
  } catch (...) {
    // Span hooks are noexcept: attributes that cannot be stored are left off the exported span.
  }
}

void OtlpLayer::on_close(const diag::SpanRecord&, void* data) noexcept {
  if (data == nullptr) return;
  auto& d = *static_cast<SpanData*>(data);
  try {
    FinishedSpan finished;
    {
      std::lock_guard lock(d.mutex);
      // The unsampled case leaves before the copy, so it costs no allocation for name or
      // attributes.
      if (!d.sampled) return;
      finished = d.span;
    }
    // The end time and the hand-over come after the lock is released, so the processor is never
    // called with the span's mutex held.
    finished.end_unix_nano = now_unix_nano();
    processor_->on_end(std::move(finished));
  } catch (...) {
    // Span hooks are noexcept: a span that cannot be copied or queued is not exported.
  }
}

}  // namespace travik::telemetry::otlp
