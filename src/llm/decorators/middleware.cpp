// Callable middleware layers and the middleware stack.
#include "llm/decorators/middleware.h"

#include <utility>

#include "llm/completion.h"
#include "llm/decorators/cache.h"
#include "llm/decorators/retry.h"
#include "llm/stream_chunk.h"

namespace travik::llm::decorators {

// Builds chains of models in which each layer holds the next one down by shared pointer. The stack
// stores only layer descriptions, and applying it turns each into a decorator around the chain so
// far. A completion passes through a layer's callable, which is handed the next model, while a
// stream bypasses it.
MiddlewareModel::MiddlewareModel(std::shared_ptr<const Middleware> middleware, std::shared_ptr<CompletionModel> inner)
    : middleware_(std::move(middleware)), inner_(std::move(inner)) {}

std::string MiddlewareModel::model_id() const { return inner_->model_id(); }

asio::awaitable<LlmResult<CompletionResponse>> MiddlewareModel::complete(CompletionRequest request) {
  // A callable written as a coroutine lambda reads its captures from the function object, so this
  // copy keeps that object alive until the await ends.
  auto middleware = middleware_;
  auto inner = inner_;
  co_return co_await (*middleware)(std::move(request), std::move(inner));
}

asio::awaitable<LlmResult<CompletionStream>> MiddlewareModel::stream(CompletionRequest request) {
  auto inner = inner_;
  co_return co_await inner->stream(std::move(request));
}

std::shared_ptr<CompletionModel> wrap_layer(const MiddlewareLayer& layer, std::shared_ptr<CompletionModel> inner) {
  struct Wrap {
    // Being a reference, it can be moved from inside the const call operators; visit runs just one
    // of them, so the pointer is moved once.
    std::shared_ptr<CompletionModel>& inner;
    std::shared_ptr<CompletionModel> operator()(const retry::RetryConfig& config) const {
      return std::make_shared<RetryCompletionModel>(std::move(inner), config);
    }
    std::shared_ptr<CompletionModel> operator()(const CacheConfig& config) const {
      return std::make_shared<CachedCompletionModel>(std::move(inner), config);
    }
    std::shared_ptr<CompletionModel> operator()(const std::shared_ptr<const Middleware>& middleware) const {
      return std::make_shared<MiddlewareModel>(middleware, std::move(inner));
    }
  };
  return std::visit(Wrap{inner}, layer);
}

void MiddlewareStack::add(MiddlewareLayer layer) {
  std::lock_guard lock(mutex_);
  layers_.push_back(std::move(layer));
}

std::size_t MiddlewareStack::size() const {
  std::lock_guard lock(mutex_);
  return layers_.size();
}

std::shared_ptr<CompletionModel> MiddlewareStack::apply(std::shared_ptr<CompletionModel> model) const {
  // Held for the whole walk, because a concurrent add() could reallocate the vector under the
  // iterators.
  std::lock_guard lock(mutex_);
  // Innermost first, so the first layer added ends up outermost.
  for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) model = wrap_layer(*layer, std::move(model));
  // With no layers this is the very model passed in, unwrapped.
  return model;
}

}  // namespace travik::llm::decorators
