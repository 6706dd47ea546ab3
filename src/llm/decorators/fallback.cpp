// The fallback loop shared by complete() and stream().
#include "llm/decorators/fallback.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/diag/diagnostics.h"
#include "llm/completion.h"
#include "llm/decorators/retry.h"
#include "llm/stream_chunk.h"

namespace travik::llm::decorators {

namespace {

// Offers one request to an ordered list of models until one answers or fails for good. Completion
// and stream calls run through the same loop and differ only in the lambda they pass in. The loop
// works on its own copies of the model list and the request, so concurrent calls share no
// progress.
constexpr std::string_view kFallbackTarget = "travik_llm::fallback";

template <class T, class Call>
asio::awaitable<LlmResult<T>> fallback_loop(std::vector<std::shared_ptr<CompletionModel>> models,
                                            CompletionRequest request, Call call) {
  std::optional<TravikError> last_error;
  for (std::size_t model_idx = 0; model_idx < models.size(); ++model_idx) {
    // The request is passed without moving it, since a later model may still need it whole.
    LlmResult<T> outcome = co_await call(*models[model_idx], request);
    // Success and permanent failure leave by the same door: if the second of three models fails
    // permanently, the third is never called.
    if (outcome || !is_retryable(outcome.error())) co_return outcome;
    if (model_idx + 1 < models.size()) {
      TRAVIK_INFO(kFallbackTarget, fmt::format("fallback: provider {} failed, trying {}", models[model_idx]->model_id(),
                                               models[model_idx + 1]->model_id()));
    }
    last_error = std::move(outcome.error());
  }
  // Each pass either returns or records an error, so none recorded here means the list was empty.
  if (!last_error) co_return fail(TravikError::validation("at least one provider must be present"));
  co_return fail(std::move(*last_error));
}

}  // namespace

FallbackModel::FallbackModel(std::vector<std::shared_ptr<CompletionModel>> models) : models_(std::move(models)) {}

// The empty check matters because front() on an empty vector is undefined.
std::string FallbackModel::model_id() const { return models_.empty() ? std::string() : models_.front()->model_id(); }

asio::awaitable<LlmResult<CompletionResponse>> FallbackModel::complete(CompletionRequest request) {
  co_return co_await fallback_loop<CompletionResponse>(
      models_, std::move(request),
      [](CompletionModel& model, const CompletionRequest& req) { return model.complete(req); });
}

asio::awaitable<LlmResult<CompletionStream>> FallbackModel::stream(CompletionRequest request) {
  co_return co_await fallback_loop<CompletionStream>(
      models_, std::move(request),
      [](CompletionModel& model, const CompletionRequest& req) { return model.stream(req); });
}

}  // namespace travik::llm::decorators
