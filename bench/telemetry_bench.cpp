// Cost of tracing: one span opened, recorded and closed, and one traced completion of an in-process model,
// each with no exporter, with the Langfuse layer (its sends answered at once by a stub client) and with the
// OTLP bridge (its batches handed to a no-op export), against tracing off. Network time is not measured.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/diag/diagnostics.h"
#include "base/diag/filter.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "llm/http/http_client.h"
#include "telemetry/exporters/langfuse.h"
#include "telemetry/otlp/otlp_layer.h"
#include "telemetry/tracing_model.h"

namespace {

using namespace travik;
using diag::field;

class InstantClient final : public llm::http::HttpClient {
 public:
  std::string debug_string() const override { return "InstantClient"; }
  asio::awaitable<llm::LlmResult<llm::http::HttpResponse>> send(llm::http::HttpRequest) override {
    co_return llm::http::HttpResponse{200, {}, ""};
  }
  asio::awaitable<llm::LlmResult<llm::http::HttpStreamingResponse>> send_streaming(llm::http::HttpRequest) override {
    co_return std::unexpected(llm::TravikError::unsupported("streaming"));
  }
  const llm::http::HttpClientConfig& config() const override { return config_; }

 private:
  llm::http::HttpClientConfig config_;
};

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
    co_return answer_;
  }
  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest) override {
    co_return llm::CompletionStream::from_items({});
  }

 private:
  llm::CompletionResponse answer_;
};

enum Exporter { kOff = 0, kSpansOnly = 1, kLangfuse = 2, kOtlp = 3 };

// Adds the arm's layer for the life of one benchmark.
struct Arm {
  std::shared_ptr<diag::Layer> layer;
  std::shared_ptr<telemetry::LangfuseLayer> langfuse;
  explicit Arm(int exporter) {
    if (exporter == kLangfuse) {
      langfuse = *telemetry::LangfuseLayer::create(
          {.public_key = "pk", .secret_key = "sk", .host = "http://127.0.0.1:9", .batch_size = 100},
          std::make_shared<InstantClient>());
      layer = langfuse;
    } else if (exporter == kOtlp) {
      auto processor = std::make_shared<telemetry::otlp::BatchProcessor>(
          telemetry::otlp::BatchSettings{.max_queue_size = 1 << 20, .max_export_batch_size = 512},
          [](const std::vector<telemetry::otlp::FinishedSpan>&) -> Result<void, std::string> { return {}; });
      layer = std::make_shared<telemetry::otlp::OtlpLayer>(*diag::Filter::parse("info"), processor,
                                                           telemetry::otlp::Sampler{}, 128);
    } else if (exporter == kSpansOnly) {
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
  ~Arm() {
    if (layer) diag::default_slot().remove_layer(layer.get());
    if (langfuse) langfuse->flush(std::chrono::seconds(10));
  }
};

const char* arm_name(int exporter) {
  static const char* names[] = {"off", "spans_no_exporter", "langfuse", "otlp"};
  return names[exporter];
}

void BM_Span(benchmark::State& state) {
  Arm arm(static_cast<int>(state.range(0)));
  state.SetLabel(arm_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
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
  if (exporter != kOff) model = std::make_shared<telemetry::TracingCompletionModel>(inner, "bench");
  const auto request = llm::CompletionRequest::of({llm::ChatMessage::user("hi")});
  asio::io_context io;
  for (auto _ : state) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { benchmark::DoNotOptimize(co_await model->complete(request)); },
        asio::detached);
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracedCompletion)->DenseRange(kOff, kOtlp);

}  // namespace
