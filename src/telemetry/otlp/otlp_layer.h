#pragma once
// The bridge from diagnostics spans to OTLP spans: each span its filter admits gets a span id (and, at a
// root, a trace id), its fields as attributes, its parent from the span tree (the nearest admitted
// ancestor), and goes to the batch processor when it closes. `otel.status_code` becomes the span status.
#include <memory>
#include <random>

#include "base/diag/diagnostics.h"
#include "base/diag/filter.h"
#include "telemetry/otlp/batch_processor.h"

namespace travik::telemetry::otlp {

// OTEL_TRACES_SAMPLER and OTEL_TRACES_SAMPLER_ARG; the default is parent-based always-on.
struct Sampler {
  enum class Root : std::uint8_t { always_on, always_off, ratio };
  Root root = Root::always_on;
  double ratio = 1.0;
  bool parent_based = true;

  static Sampler from_env();
  bool sample_root(const std::array<std::uint8_t, 16>& trace_id) const;
};

class OtlpLayer final : public diag::Layer {
 public:
  OtlpLayer(diag::Filter filter, std::shared_ptr<BatchProcessor> processor, Sampler sampler,
            std::size_t attribute_limit);

  bool wants_span(diag::Level level, std::string_view target, std::string_view name) const noexcept override;
  std::shared_ptr<void> on_new_span(const diag::SpanRecord& span) noexcept override;
  void on_record(const diag::SpanRecord& span, void* data, std::span<const diag::Field> values) noexcept override;
  void on_close(const diag::SpanRecord& span, void* data) noexcept override;

  BatchProcessor& processor() { return *processor_; }

 private:
  diag::Filter filter_;
  std::shared_ptr<BatchProcessor> processor_;
  Sampler sampler_;
  std::size_t attribute_limit_;
};

}  // namespace travik::telemetry::otlp
