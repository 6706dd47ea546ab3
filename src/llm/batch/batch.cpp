// The batch driver and its per-request task.
#include "llm/batch/batch.h"

#include <utility>

#include "base/runtime/join_all.h"

namespace travik::llm::batch {

std::size_t BatchResult::success_count() const {
  std::size_t count = 0;
  // An outcome counts by holding a response, whatever that response contains.
  for (const auto& outcome : outcomes) count += outcome.has_value() ? 1 : 0;
  return count;
}

asio::awaitable<LlmResult<CompletionResponse>> run_one(std::shared_ptr<CompletionModel> model,
                                                       CompletionRequest request,
                                                       std::shared_ptr<runtime::AsyncSemaphore> limiter) {
  // An empty permit holds no slot, so a null limiter means the call starts at once.
  runtime::AsyncSemaphore::Permit permit;
  if (limiter) permit = co_await limiter->acquire();
  auto result = co_await model->complete(std::move(request));
  permit = runtime::AsyncSemaphore::Permit();  // free the slot before the caller looks at the outcome
  co_return result;
}

asio::awaitable<BatchResult> run_batch(std::shared_ptr<CompletionModel> model, std::vector<CompletionRequest> requests,
                                       BatchConfig config) {
  BatchResult result;
  // An empty batch gives no outcomes and leaves both totals unset.
  if (requests.empty()) co_return result;

  std::shared_ptr<runtime::AsyncSemaphore> limiter;
  if (config.concurrency > 0) limiter = std::make_shared<runtime::AsyncSemaphore>(config.concurrency);
  std::vector<asio::awaitable<LlmResult<CompletionResponse>>> tasks;
  tasks.reserve(requests.size());
  // An awaitable does not start until awaited, so this loop only prepares the calls. Each request
  // is moved into its own coroutine frame, which is why the vector can be cleared next.
  for (auto& request : requests) tasks.push_back(run_one(model, std::move(request), limiter));
  requests.clear();
  result.outcomes = co_await runtime::join_all(std::move(tasks));

  for (const auto& outcome : result.outcomes) {
    if (!outcome) continue;
    if (outcome->usage) {
      // The first usage found is taken as it is, and later ones are added to it.
      result.total_usage = result.total_usage ? result.total_usage->add(*outcome->usage) : *outcome->usage;
    }
    // Costs of 0.25, none and 0.5 sum to 0.75; without any cost the total stays unset rather than
    // 0.
    if (outcome->cost) result.total_cost = result.total_cost.value_or(0.0) + *outcome->cost;
  }
  co_return result;
}

}  // namespace travik::llm::batch
