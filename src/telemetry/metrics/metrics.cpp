// The metrics facade and the Prometheus text rendering of its recorder.
#include "telemetry/metrics/metrics.h"

#include <atomic>
#include <cmath>
#include <fmt/format.h>

namespace travik::telemetry::metrics {
namespace {

// Keeps one process-wide recorder behind an atomic pointer and renders its families as Prometheus
// text. The free functions load the pointer and forward to the recorder, doing nothing while it is
// null; the recorder's methods share one mutex, so a render sees no half-made update. The pointer
// goes from null to a holder once and is not reset or freed afterwards, which is why readers may
// use it without a lock.
std::atomic<std::shared_ptr<Recorder>*> g_recorder{nullptr};

// Metric and label names keep [a-zA-Z0-9_:] (no digit first); anything else becomes "_".
std::string sanitize(std::string_view name, bool label) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (!label && c == ':') ||
                    (i > 0 && std::isdigit(static_cast<unsigned char>(c)));
    out.push_back(ok ? c : '_');
  }
  return out;
}

// Escapes the characters that have a meaning inside a quoted label value; a raw newline would
// otherwise end the sample line early.
void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
}

// fmt would print nan and inf, so the spellings Prometheus uses are chosen first; a whole value
// such as 3.0 prints as 3.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace

void Recorder::increment_counter(std::string_view name, std::uint64_t by, Labels labels) {
  std::lock_guard lock(mutex_);
  auto& family = families_[sanitize(name, false)];
  // A new series starts at 0, so its first increment yields `by`. Labels compare in the order
  // given: the same pairs in another order are another series.
  family.values[std::move(labels)] += static_cast<double>(by);
}

void Recorder::set_gauge(std::string_view name, double value, Labels labels) {
  std::lock_guard lock(mutex_);
  auto& family = families_[sanitize(name, false)];
  // A new family starts as a counter, so the flag must be cleared for render() to write the gauge
  // type.
  family.counter = false;
  family.values[std::move(labels)] = value;
}

std::string Recorder::render() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [name, family] : families_) {
    out += fmt::format("# TYPE {} {}\n", name, family.counter ? "counter" : "gauge");
    for (const auto& [labels, value] : family.values) {
      out += name;
      if (!labels.empty()) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : labels) {
          if (!first) out += ',';
          first = false;
          out += sanitize(k, true);
          out += "=\"";
          append_label_value(out, v);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += number(value);
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

bool install_recorder(std::shared_ptr<Recorder> recorder) {
  auto* holder = new std::shared_ptr<Recorder>(std::move(recorder));
  std::shared_ptr<Recorder>* expected = nullptr;
  if (g_recorder.compare_exchange_strong(expected, holder)) return true;  // kept for the process lifetime
  delete holder;
  return false;
}

std::shared_ptr<Recorder> recorder() {
  auto* holder = g_recorder.load(std::memory_order_acquire);
  return holder ? *holder : nullptr;
}

void increment_counter(std::string_view name, std::uint64_t by, Labels labels) {
  if (auto* holder = g_recorder.load(std::memory_order_acquire))
    (*holder)->increment_counter(name, by, std::move(labels));
}

void set_gauge(std::string_view name, double value, Labels labels) {
  if (auto* holder = g_recorder.load(std::memory_order_acquire)) (*holder)->set_gauge(name, value, std::move(labels));
}

}  // namespace travik::telemetry::metrics
