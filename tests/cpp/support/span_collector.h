#pragma once
// A diagnostics layer that keeps every span it sees once closed: name, target, parent name and fields, and
// the final fields. Added to the process slot while it lives, so it sees spans whatever the console filter
// says.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diag/diagnostics.h"

namespace travik::testing {

struct ClosedSpan {
  std::string name;
  std::string target;
  std::string parent;  // "" at the root
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> parent_fields;
};

// The spans of `spans` named `name`, in their order.
inline std::vector<ClosedSpan> spans_named(const std::vector<ClosedSpan>& spans, std::string_view name) {
  std::vector<ClosedSpan> out;
  for (const ClosedSpan& span : spans)
    if (span.name == name) out.push_back(span);
  return out;
}

class SpanCollector {
 public:
  SpanCollector() : layer_(std::make_shared<Layer>()) { diag::default_slot().add_layer(layer_); }
  ~SpanCollector() { diag::default_slot().remove_layer(layer_.get()); }
  SpanCollector(const SpanCollector&) = delete;
  SpanCollector& operator=(const SpanCollector&) = delete;

  std::vector<ClosedSpan> take() {
    std::lock_guard lock(layer_->mutex);
    return std::exchange(layer_->closed, {});
  }

  // Waits until a span named `name` has closed (spans that close after the work they wrap has answered,
  // such as a run's root span); false when none did within `timeout`.
  bool wait_closed(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(layer_->mutex);
    return layer_->changed.wait_for(lock, timeout, [&] {
      for (const auto& span : layer_->closed)
        if (span.name == name) return true;
      return false;
    });
  }

  // Waits until at least `count` spans have closed (spans of tasks still winding down close a little
  // after the work they traced), then takes them.
  std::vector<ClosedSpan> take(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(layer_->mutex);
    layer_->changed.wait_for(lock, timeout, [&] { return layer_->closed.size() >= count; });
    return std::exchange(layer_->closed, {});
  }

 private:
  struct Layer final : diag::Layer {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ClosedSpan> closed;
    bool wants_span(diag::Level, std::string_view, std::string_view) const noexcept override { return true; }
    std::shared_ptr<void> on_new_span(const diag::SpanRecord&) noexcept override { return nullptr; }
    void on_record(const diag::SpanRecord&, void*, std::span<const diag::Field>) noexcept override {}
    void on_close(const diag::SpanRecord& span, void*) noexcept override {
      ClosedSpan out{span.name, span.target, "", {}, {}};
      {
        std::lock_guard lock(span.mutex);
        for (const auto& f : span.fields) out.fields[f.name] = f.value;
        if (span.parent) {
          out.parent = span.parent->name;
          std::lock_guard parent_lock(span.parent->mutex);
          for (const auto& f : span.parent->fields) out.parent_fields[f.name] = f.value;
        }
      }
      std::lock_guard lock(mutex);
      closed.push_back(std::move(out));
      changed.notify_all();
    }
  };
  std::shared_ptr<Layer> layer_;
};

}  // namespace travik::testing
