// BaseProvider: the completion defaults in front of a chat model.
#include "llm/custom/base_provider.h"

#include <utility>

#include "llm/completion.h"
#include "llm/stream_chunk.h"

namespace travik::llm::custom {

// Runs the held defaults over the by-value request, then moves that same request into the wrapped
// model, so the model receives whatever the hooks and defaults left in it.
BaseProvider::BaseProvider(CompletionProviderDefaults defaults, std::shared_ptr<CompletionModel> inner)
    : defaults_(std::move(defaults)), inner_(std::move(inner)) {}

asio::awaitable<LlmResult<CompletionResponse>> BaseProvider::complete(CompletionRequest request) const {
  // A failing before_completion hook leaves the earlier edits in the request, so the error ends
  // the call here and the request is dropped.
  if (auto applied = co_await defaults_.apply(request); !applied) co_return fail(std::move(applied.error()));
  co_return co_await inner_->complete(std::move(request));
}

asio::awaitable<LlmResult<CompletionStream>> BaseProvider::stream(CompletionRequest request) const {
  if (auto applied = co_await defaults_.apply(request); !applied) co_return fail(std::move(applied.error()));
  co_return co_await inner_->stream(std::move(request));
}

}  // namespace travik::llm::custom
