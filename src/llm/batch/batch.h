#pragma once
// Batch completion: many independent requests against one model, with an optional cap on how many model
// calls are in flight at once. A failed request never fails the batch: its error is its outcome.
//
// run_batch is the engine behind the Python complete_batch; it knows nothing of Python. The whole batch is
// one task: the requests are driven together inside it (runtime::join_all), so a batch of any size spawns
// nothing, and dropping it drops every request, gives back every permit and starts nothing new.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/runtime/async_semaphore.h"
#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/usage.h"

namespace travik::llm::batch {

struct BatchConfig {
  // Most model calls in flight at once; 0: no limit. Any 64-bit count is honoured.
  std::uint64_t concurrency = 0;
};

struct BatchResult {
  std::optional<double> total_cost;                     // sum over the successes that carry a cost; none when none does
  std::vector<LlmResult<CompletionResponse>> outcomes;  // one per request, at its input position
  // Counter by counter over the successes that carry usage, saturating at 4294967295; none when none does.
  std::optional<TokenUsage> total_usage;

  [[nodiscard]] std::size_t success_count() const;
  [[nodiscard]] std::size_t failure_count() const { return outcomes.size() - success_count(); }
};

// One request of a batch: waits for a permit of `limiter` when there is one, awaits the model's complete
// and gives the permit back as soon as that call has ended (also when the task is dropped). The result is
// the model's, unchanged.
asio::awaitable<LlmResult<CompletionResponse>> run_one(std::shared_ptr<CompletionModel> model,
                                                       CompletionRequest request,
                                                       std::shared_ptr<runtime::AsyncSemaphore> limiter);

// Runs every request, in input order as permits come free, and sums usage and cost in input order.
asio::awaitable<BatchResult> run_batch(std::shared_ptr<CompletionModel> model, std::vector<CompletionRequest> requests,
                                       BatchConfig config);

}  // namespace travik::llm::batch
