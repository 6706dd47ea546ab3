// The process-wide OTLP set-up: one layer and processor at a time.
#include "telemetry/otlp/install_otlp.h"

#include <cstdio>
#include <unistd.h>
#include <mutex>

#include "base/diag/console.h"
#include "base/diag/diagnostics.h"
#include "base/diag/filter.h"
#include "base/env.h"
#include "base/utf8.h"
#include "telemetry/otlp/otlp_exporter.h"
#include "telemetry/otlp/otlp_layer.h"

namespace travik::telemetry {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<otlp::OtlpLayer> layer;
};

Installed& installed() {
  static auto* state = new Installed();  // lives until the process ends
  return *state;
}

// The filter variable as the import-time set-up reads it; "info" when unset or unusable.
diag::Filter otlp_filter() {
  auto value = env_value("TRAVIK_LOG");
  if (value && valid_utf8(*value)) {
    if (auto parsed = diag::Filter::parse(*value)) return *parsed;
  }
  return *diag::Filter::parse("info");
}

std::size_t attribute_limit() {
  std::size_t limit = 128;
  if (auto n = env_u64("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT")) limit = *n;
  return limit;
}

}  // namespace

Result<void, std::string> install_otlp_subscriber(const OtlpSettings& settings) {
  auto exporter =
      otlp::SpanExporter::create(settings.endpoint, settings.service_name, otlp::ExporterOptions::from_env());
  if (!exporter) return std::unexpected(exporter.error());
  std::shared_ptr<otlp::SpanExporter> shared(std::move(*exporter));
  auto processor = std::make_shared<otlp::BatchProcessor>(
      otlp::BatchSettings::from_env(),
      [shared](const std::vector<otlp::FinishedSpan>& spans) { return shared->export_spans(spans); });
  auto filter = otlp_filter();
  auto layer = std::make_shared<otlp::OtlpLayer>(filter, processor, otlp::Sampler::from_env(), attribute_limit());

  // With no subscriber yet, the console one prints to standard output under the same filter.
  if (diag::default_slot().get() == nullptr) {
    const bool ansi = diag::colour_for(STDOUT_FILENO);
    diag::default_slot().install(std::make_unique<diag::ConsoleSubscriber>(filter, ansi, [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }));
  }

  auto& state = installed();
  std::lock_guard lock(state.mutex);
  if (state.layer) {
    diag::default_slot().remove_layer(state.layer.get());
    state.layer->processor().shutdown(std::chrono::seconds(5));
  }
  diag::default_slot().add_layer(layer);
  state.layer = std::move(layer);
  return {};
}

bool flush_otlp(std::chrono::milliseconds timeout) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  return !state.layer || state.layer->processor().force_flush(timeout);
}

bool shutdown_otlp(std::chrono::milliseconds timeout) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  if (!state.layer) return true;
  diag::default_slot().remove_layer(state.layer.get());
  const bool done = state.layer->processor().shutdown(timeout);
  // Kept: a detached export thread may still use the processor.
  static auto* retired = new std::vector<std::shared_ptr<otlp::OtlpLayer>>();
  retired->push_back(std::move(state.layer));
  return done;
}

}  // namespace travik::telemetry
