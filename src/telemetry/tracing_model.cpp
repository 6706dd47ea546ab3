// The tracing decorator: one span per call around the wrapped model.
#include "telemetry/tracing_model.h"

#include "llm/completion.h"
#include "llm/completion_span.h"
#include "llm/stream_chunk.h"

namespace travik::telemetry {

TracingCompletionModel::TracingCompletionModel(std::shared_ptr<llm::CompletionModel> inner, std::string provider)
    : inner_(std::move(inner)), provider_(std::move(provider)) {}

std::string TracingCompletionModel::model_id() const { return inner_->model_id(); }

asio::awaitable<llm::LlmResult<llm::CompletionResponse>> TracingCompletionModel::complete(
    llm::CompletionRequest request) {
  llm::CompletionSpan span(kSpansTarget, "llm.complete", provider_, inner_->model_id(), /*absorbing=*/true);
  auto result = co_await inner_->complete(std::move(request));
  // An error leaves the span with its opening fields and the duration only.
  if (result) span.record_response(*result);
  co_return result;
}

asio::awaitable<llm::LlmResult<llm::CompletionStream>> TracingCompletionModel::stream(llm::CompletionRequest request) {
  llm::CompletionSpan span(kSpansTarget, "llm.stream", provider_, inner_->model_id(), /*absorbing=*/true);
  co_return co_await inner_->stream(std::move(request));
}

}  // namespace travik::telemetry
