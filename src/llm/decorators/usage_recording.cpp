// The usage-recording decorators: one event per successful call.
#include "llm/decorators/usage_recording.h"

#include <chrono>
#include <utility>

#include "base/runtime/runtime.h"
#include "llm/completion.h"
#include "llm/embedding_response.h"
#include "llm/stream_chunk.h"

namespace travik::llm::decorators {

namespace {

using Clock = std::chrono::steady_clock;

events::UsageEvent base_event(const std::string& provider_label, std::string model, events::Modality modality,
                              const std::optional<Uuid>& run_id, Clock::time_point started) {
  events::UsageEvent event;
  event.provider = provider_label;
  event.model = std::move(model);
  event.modality = modality;
  event.latency_ms = latency_ms(Clock::now() - started);
  event.run_id = run_id.value_or(Uuid());
  return event;
}

asio::awaitable<void> emit_later(std::shared_ptr<UsageEmitter> emitter, events::UsageEvent event) {
  co_await emitter->emit(std::move(event));
}

// A recorded stream: hands the wrapped stream's items on unchanged, keeps the last usage and cost a chunk
// reports, and emits the call's one event when the stream ends, or, when it is dropped before its end,
// from a task of its own.
class RecordedStream final : public CompletionStream::Source {
 public:
  RecordedStream(CompletionStream inner, std::shared_ptr<UsageEmitter> emitter, events::UsageEvent event)
      : inner_(std::move(inner)), emitter_(std::move(emitter)), event_(std::move(event)) {}

  ~RecordedStream() override {
    if (!emitted_) runtime::spawn(emit_later(std::move(emitter_), std::move(event_)), [](runtime::Outcome<void>) {});
  }

  asio::awaitable<std::optional<LlmResult<StreamChunk>>> next() override {
    auto item = co_await inner_.next();
    if (item) note(*item);
    if (!item && !emitted_) {
      emitted_ = true;
      auto emitter = emitter_;
      co_await emitter->emit(event_);
    }
    co_return item;
  }

  // Chunks already at hand pass through at once, so a consumer that takes a burst of them per hand-over (the
  // Python stream modes) still can through this decorator. The end is never at hand: next() emits the event.
  std::optional<LlmResult<StreamChunk>> try_next() override {
    auto item = inner_.try_next();
    if (item) note(*item);
    return item;
  }

 private:
  void note(const LlmResult<StreamChunk>& item) {
    if (item && item->usage) {
      event_.tokens = *item->usage;
      event_.cost_usd = item->cost;
    }
  }

  CompletionStream inner_;
  std::shared_ptr<UsageEmitter> emitter_;
  events::UsageEvent event_;
  bool emitted_ = false;
};

}  // namespace

std::uint64_t latency_ms(Clock::duration elapsed) {
  // A signed 64-bit count of milliseconds always fits the unsigned field; a negative one cannot happen on a
  // monotonic clock but reads as 0.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return millis <= 0 ? 0 : static_cast<std::uint64_t>(millis);
}

UsageRecordingCompletionModel::UsageRecordingCompletionModel(std::shared_ptr<CompletionModel> inner,
                                                             std::shared_ptr<UsageEmitter> emitter,
                                                             std::string provider_label, std::optional<Uuid> run_id)
    : inner_(std::move(inner)),
      emitter_(std::move(emitter)),
      provider_label_(std::move(provider_label)),
      run_id_(run_id) {}

std::string UsageRecordingCompletionModel::model_id() const { return inner_->model_id(); }

asio::awaitable<LlmResult<CompletionResponse>> UsageRecordingCompletionModel::complete(CompletionRequest request) {
  auto inner = inner_;
  auto emitter = emitter_;
  const auto started = Clock::now();
  auto answer = co_await inner->complete(std::move(request));
  if (!answer) co_return answer;
  auto event = base_event(provider_label_, inner->model_id(), events::Modality::Kind::Llm, run_id_, started);
  if (answer->usage) event.tokens = *answer->usage;
  event.cost_usd = answer->cost;
  co_await emitter->emit(std::move(event));
  co_return answer;
}

asio::awaitable<LlmResult<CompletionStream>> UsageRecordingCompletionModel::stream(CompletionRequest request) {
  auto inner = inner_;
  auto emitter = emitter_;
  const auto started = Clock::now();
  auto opened = co_await inner->stream(std::move(request));
  if (!opened) co_return opened;
  // The latency is the opening's; the tokens and cost are those the stream reports by its end.
  auto event = base_event(provider_label_, inner->model_id(), events::Modality::Kind::Llm, run_id_, started);
  co_return CompletionStream(std::make_unique<RecordedStream>(std::move(*opened), emitter, std::move(event)));
}

UsageRecordingEmbeddingModel::UsageRecordingEmbeddingModel(std::shared_ptr<EmbeddingModel> inner,
                                                           std::shared_ptr<UsageEmitter> emitter,
                                                           std::string provider_label, std::optional<Uuid> run_id)
    : inner_(std::move(inner)),
      emitter_(std::move(emitter)),
      provider_label_(std::move(provider_label)),
      run_id_(run_id) {}

std::string UsageRecordingEmbeddingModel::model_id() const { return inner_->model_id(); }

std::size_t UsageRecordingEmbeddingModel::dimensions() const { return inner_->dimensions(); }

asio::awaitable<LlmResult<EmbeddingResponse>> UsageRecordingEmbeddingModel::embed(std::vector<std::string> texts) {
  auto inner = inner_;
  auto emitter = emitter_;
  const auto started = Clock::now();
  auto answer = co_await inner->embed(std::move(texts));
  if (!answer) co_return answer;
  auto event = base_event(provider_label_, inner->model_id(), events::Modality::Kind::Embedding, run_id_, started);
  if (answer->usage) {
    // An embedding has no completion, reasoning or audio tokens, whatever the response's record holds.
    event.tokens.prompt_tokens = answer->usage->prompt_tokens;
    event.tokens.total_tokens = answer->usage->total_tokens;
    event.tokens.cached_input_tokens = answer->usage->cached_input_tokens;
  }
  event.cost_usd = answer->cost;
  co_await emitter->emit(std::move(event));
  co_return answer;
}

}  // namespace travik::llm::decorators
