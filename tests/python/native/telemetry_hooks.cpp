// Hooks that turn on the OTLP and Prometheus exporters of this module's own core and feed them, so pytest can
// read what they emit with independent parsers. Each scenario runs in a child interpreter: the set-ups are
// process-wide.
#include "testing_registry.h"

#include "base/diag/diagnostics.h"
#include "telemetry/metrics/metrics.h"
#include "telemetry/metrics/prometheus_endpoint.h"
#include "telemetry/otlp/install_otlp.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>

namespace nb = nanobind;
namespace diag = travik::diag;
namespace telemetry = travik::telemetry;

namespace {

using diag::field;

// A run with a failed step, and an event span (DEBUG) holding a model call.
void emit_sample() {
  constexpr auto kCore = "travik_core::event_loop";
  // Lives until the function returns, so the other spans are all created and destroyed while the
  // run is still open.
  diag::Span run(diag::Level::info, kCore, "workflow.run",
                 {field("workflow_name", "flow"), field("run_id", "67e55044-10b1-426f-9247-bb680e5fe0c8")});
  {
    // The inner block ends the step before the event span is created; without it the step would
    // still be open during the event and the model call.
    diag::Span step(diag::Level::info, kCore, "workflow.step",
                    {field("step_name", "fetch"), field("event_type", "Start")});
    // Fields may be added after a span has been created, but this must happen before the closing
    // brace destroys it. The ERROR status is what marks the step as failed.
    step.record({field("otel.status_code", "ERROR"), field("duration_ms", 5u)});
  }
  // Declared before the call, so C++ destroys it after the call: the order of closing is call,
  // event, run.
  diag::Span event(diag::Level::debug, kCore, "workflow.event", {field("event_type", "E")});
  diag::Span call(diag::Level::info, "travik_telemetry::spans", "llm.complete",
                  {field("provider", "openai"), field("model", "gpt-4o")});
  // The values cover unsigned, floating, boolean and negative integers, next to the strings given
  // above, so an exporter's handling of each kind shows up in one sample.
  call.record({field("prompt_tokens", 3u), field("total_tokens", 7u), field("ratio", 0.5), field("cached", true),
               field("delta", -2)});
}

// Copies the pairs through the label type's range constructor; an empty list gives no labels.
travik::telemetry::metrics::Labels labels_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return {pairs.begin(), pairs.end()};
}

travik::testing::Registrar telemetry_hooks([](nb::module_& m) {
  // A failed install raises RuntimeError with the installer's own text, so a scenario stops there
  // and does not go on to emit into nothing.
  m.def("otlp_install", [](const std::string& endpoint, const std::string& service_name) {
    auto done = telemetry::install_otlp_subscriber({endpoint, service_name});
    if (!done) throw std::runtime_error(done.error());
  });
  m.def("otlp_emit_sample", [] { emit_sample(); });
  // The wait runs without the GIL, so Python threads of the same process, such as a receiver
  // started by the test, can go on working. The guard ends before nanobind converts the result,
  // which needs the GIL again.
  m.def("otlp_flush", [](int timeout_ms) {
    nb::gil_scoped_release unlocked;
    return telemetry::flush_otlp(std::chrono::milliseconds(timeout_ms));
  });
  m.def("otlp_shutdown", [](int timeout_ms) {
    nb::gil_scoped_release unlocked;
    return telemetry::shutdown_otlp(std::chrono::milliseconds(timeout_ms));
  });
  m.def(
      "prometheus_install",
      [](int port, std::optional<std::string> address) {
        // The cast keeps the low 16 bits, so the caller must pass a port from 0 to 65535; 65536
        // would arrive as 0.
        auto done = telemetry::install_prometheus_exporter(static_cast<std::uint16_t>(port), std::move(address));
        if (!done) throw std::runtime_error(done.error());
      },
      nb::arg("port"), nb::arg("address") = nb::none());
  // The amount is unsigned, so a negative Python integer is refused while the arguments are
  // converted and never reaches the counter.
  m.def("metrics_counter",
        [](const std::string& name, std::uint64_t by, const std::vector<std::pair<std::string, std::string>>& labels) {
          telemetry::metrics::increment_counter(name, by, labels_of(labels));
        });
  m.def("metrics_gauge",
        [](const std::string& name, double value, const std::vector<std::pair<std::string, std::string>>& labels) {
          telemetry::metrics::set_gauge(name, value, labels_of(labels));
        });
});

}  // namespace
