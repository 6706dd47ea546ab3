// Cost of tracing: one span opened, recorded and closed, one traced completion of an in-process model, and
// one workflow step (a run through a chain of native no-op steps: a step span and an event span per step),
// each with a layer that takes every span but exports nothing, with the Langfuse layer (its sends answered
// at once by a stub client) and with the OTLP bridge (its batches handed to a no-op export), against
// tracing off. Network time is not measured. Rows of one benchmark differ only in the arm, so they read
// side by side.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/diag/diagnostics.h"
#include "base/diag/filter.h"
#include "base/runtime/runtime.h"
#include "events/builtin_events.h"
#include "events/event_types.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "net/http/http_client.h"
#include "telemetry/exporters/langfuse.h"
#include "telemetry/otlp/otlp_layer.h"
#include "telemetry/tracing_model.h"
#include "workflow/context.h"
#include "workflow/workflow.h"

namespace {

using namespace travik;
using diag::field;

// Each send completes without suspending and ignores its request, so the Langfuse arm pays for
// building its batches but not for any I/O. The empty 200 reply counts as a delivered request at
// the HTTP level.
class InstantClient final : public net::http::HttpClient {
 public:
  std::string debug_string() const override { return "InstantClient"; }
  asio::awaitable<net::http::HttpResult<net::http::HttpResponse>> send(net::http::HttpRequest) override {
    co_return net::http::HttpResponse{200, {}, ""};
  }
  asio::awaitable<net::http::HttpResult<net::http::HttpStreamingResponse>> send_streaming(
      net::http::HttpRequest) override {
    // Streaming has no canned reply, so a caller gets a transport error as a value rather than an
    // exception.
    co_return std::unexpected(net::http::HttpError::transport("streaming"));
  }
  const net::http::HttpClientConfig& config() const override { return config_; }

 private:
  net::http::HttpClientConfig config_;
};

// Stands in for a real model so that a completion costs little beyond one copy of a fixed answer,
// which leaves the tracing overhead visible.
class InstantModel final : public llm::CompletionModel {
 public:
  InstantModel() {
    answer_.content = "hi";
    answer_.usage = events::TokenUsage{};
    answer_.usage->prompt_tokens = 10;
    answer_.usage->completion_tokens = 5;
    answer_.usage->total_tokens = 15;
    answer_.finish_reason = "stop";
  }
  std::string model_id() const override { return "instant"; }
  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest) override {
    // Returning a member copies it, so the answer stays intact for the next call. The arm without
    // tracing pays for this copy too.
    co_return answer_;
  }
  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest) override {
    co_return llm::CompletionStream::from_items({});
  }

 private:
  llm::CompletionResponse answer_;
};

// The values must stay contiguous from 0: DenseRange(kOff, kOtlp) runs 0, 1, 2 and 3, and arm_name
// uses the same numbers as array indexes.
enum Exporter { kOff = 0, kSpansOnly = 1, kLangfuse = 2, kOtlp = 3 };

// Adds the arm's layer for the life of one benchmark.
struct Arm {
  // Stays null for kOff, and both the constructor and the destructor then leave the slot alone.
  std::shared_ptr<diag::Layer> layer;
  // The same object as layer in the Langfuse arm, kept under its own type because the destructor
  // calls flush on it; null in the other arms.
  std::shared_ptr<telemetry::LangfuseLayer> langfuse;
  explicit Arm(int exporter) {
    if (exporter == kLangfuse) {
      langfuse = *telemetry::LangfuseLayer::create(
          {.public_key = "pk", .secret_key = "sk", .host = "http://127.0.0.1:9", .batch_size = 100},
          std::make_shared<InstantClient>());
      layer = langfuse;
    } else if (exporter == kOtlp) {
      // The queue holds up to 1,048,576 spans and a batch at most 512. The export callback reports
      // success without reading its spans, so serialization by an exporter is not part of the
      // figure.
      auto processor = std::make_shared<telemetry::otlp::BatchProcessor>(
          telemetry::otlp::BatchSettings{.max_queue_size = 1 << 20, .max_export_batch_size = 512},
          [](const std::vector<telemetry::otlp::FinishedSpan>&) -> Result<void, std::string> { return {}; });
      layer = std::make_shared<telemetry::otlp::OtlpLayer>(*diag::Filter::parse("info"), processor,
                                                           telemetry::otlp::Sampler{}, 128);
    } else if (exporter == kSpansOnly) {
      // Accepts spans of every level and target but keeps no state for them, which isolates the
      // cost of the span machinery itself from that of an exporter.
      struct Nothing final : diag::Layer {
        bool wants_span(diag::Level, std::string_view, std::string_view) const noexcept override { return true; }
        std::shared_ptr<void> on_new_span(const diag::SpanRecord&) noexcept override { return nullptr; }
        void on_record(const diag::SpanRecord&, void*, std::span<const diag::Field>) noexcept override {}
        void on_close(const diag::SpanRecord&, void*) noexcept override {}
      };
      layer = std::make_shared<Nothing>();
    }
    if (layer) diag::default_slot().add_layer(layer);
  }
  // The layer is removed before the flush, so spans opened afterwards no longer reach it while its
  // backlog drains, for which flush is given 10 seconds. This runs when the benchmark function
  // returns, after the timed loop has ended.
  ~Arm() {
    if (layer) diag::default_slot().remove_layer(layer.get());
    if (langfuse) langfuse->flush(std::chrono::seconds(10));
  }
};

const char* arm_name(int exporter) {
  // The order must match Exporter, since the enum value is the index.
  static const char* names[] = {"off", "spans_no_exporter", "langfuse", "otlp"};
  return names[exporter];
}

void BM_Span(benchmark::State& state) {
  Arm arm(static_cast<int>(state.range(0)));
  state.SetLabel(arm_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // The span closes at the end of the loop body, so an iteration covers opening, recording and
    // closing.
    diag::Span span(diag::Level::info, "travik_core::event_loop", "workflow.step",
                    {field("step_name", "fetch"), field("event_type", "Start")});
    span.record({field("otel.status_code", "OK"), field("duration_ms", 3u)});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Span)->DenseRange(kOff, kOtlp);

void BM_TracedCompletion(benchmark::State& state) {
  const int exporter = static_cast<int>(state.range(0));
  Arm arm(exporter);
  state.SetLabel(arm_name(exporter));
  auto inner = std::make_shared<InstantModel>();
  std::shared_ptr<llm::CompletionModel> model = inner;
  // With tracing off the model is called directly, so the gap to the other arms includes the
  // wrapper as well as the layer.
  if (exporter != kOff) model = std::make_shared<telemetry::TracingCompletionModel>(inner, "bench");
  const auto request = llm::CompletionRequest::of({llm::ChatMessage::user("hi")});
  asio::io_context io;
  for (auto _ : state) {
    // The coroutine refers to model and request by reference, which holds because io.run()
    // finishes it before the iteration ends.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { benchmark::DoNotOptimize(co_await model->complete(request)); },
        asio::detached);
    io.run();
    // Running out of work leaves the context stopped; without the restart, later calls to run()
    // would return at once and the loop would time nothing.
    io.restart();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracedCompletion)->DenseRange(kOff, kOtlp);

// Step i accepts "E{i}" and emits "E{i+1}"; the last one stops the run.
std::shared_ptr<workflow::Workflow> no_op_chain(int length) {
  workflow::WorkflowBuilder builder("chain");
  for (int i = 0; i < length; ++i) {
    // The first step takes the start event instead of "E0". With length 3, s0 turns
    // travik::StartEvent into E1, s1 turns E1 into E2, and s2 takes E2 and stops the run.
    const std::string accepts = i == 0 ? "travik::StartEvent" : "E" + std::to_string(i);
    const bool last = i + 1 == length;
    builder = std::move(builder).step(workflow::StepRegistration::make(
        "s" + std::to_string(i), {events::intern_event_type(accepts)},
        [next = "E" + std::to_string(i + 1), last](events::BoxedEvent,
                                                   workflow::Context) -> asio::awaitable<workflow::StepResult> {
          if (last) co_return workflow::StepOutput::single(std::make_unique<events::StopEvent>(Json()));
          co_return workflow::StepOutput::single(std::make_unique<events::DynamicEvent>(next, Json()));
        }));
  }
  return *std::move(builder).no_timeout().auto_publish_events(false).build();
}

void BM_TracedWorkflowStep(benchmark::State& state) {
  const int exporter = static_cast<int>(state.range(0));
  Arm arm(exporter);
  state.SetLabel(arm_name(exporter));
  constexpr int kSteps = 200;
  // Built once outside the timed loop, so an iteration measures running the chain, not
  // constructing it.
  auto chain = no_op_chain(kSteps);
  for (auto _ : state) {
    // The lambda's captures live in a temporary that lasts until the end of this full expression,
    // and block_on returns within it, so the references stay valid while the coroutine runs.
    const bool ok = runtime::block_on([&]() -> asio::awaitable<bool> {
      auto handler = chain->run(Json::object());
      co_return (co_await workflow::WorkflowHandler::result(std::move(*handler))).has_value();
    }());
    if (!ok) state.SkipWithError("run failed");
  }
  // Printed as a time: seconds per step.
  state.counters["per_step"] =
      benchmark::Counter(kSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Real time also drives the per_step counter, which is elapsed time divided by 200 steps per
// iteration: an iteration of 400 us reports 2 us. CPU time of the calling thread alone would miss
// work done on other threads while block_on waits.
BENCHMARK(BM_TracedWorkflowStep)->DenseRange(kOff, kOtlp)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
