#pragma once
// Middleware: layers composed around a CompletionModel. A MiddlewareStack holds layers in the order they were
// added (retry, cache, or a type-erased callable) and apply() wraps a model in all of them, the first added
// outermost: for layers A, B, C a request passes A, B, C, then the model, and the answer returns through C,
// B, A. Every layer reports the model id of the model beneath it.
//
// A callable layer (Middleware) receives the request and the next model down and answers for it; it may
// change the request, call `next` any number of times, or answer without it. Its stream() is not routed
// through the callable: streams go straight to the next model. The binding layer backs a Middleware with a
// host-language function; the callable is shared by every model built from it and must allow concurrent calls.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "llm/completion_model.h"
#include "llm/decorators/cache_config.h"
#include "base/retry/retry_config.h"

namespace travik::llm::decorators {

using Middleware = std::function<asio::awaitable<LlmResult<CompletionResponse>>(CompletionRequest request,
                                                                                std::shared_ptr<CompletionModel> next)>;

// One callable layer over the model beneath it.
class MiddlewareModel final : public CompletionModel {
 public:
  MiddlewareModel(std::shared_ptr<const Middleware> middleware, std::shared_ptr<CompletionModel> inner);

  std::string model_id() const override;
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;

  const std::shared_ptr<CompletionModel>& inner() const { return inner_; }

 private:
  std::shared_ptr<const Middleware> middleware_;
  std::shared_ptr<CompletionModel> inner_;
};

// One layer of a stack: a retry policy, a cache policy (each apply() builds a new, empty cache), or a callable.
using MiddlewareLayer = std::variant<retry::RetryConfig, CacheConfig, std::shared_ptr<const Middleware>>;

// The model `layer` makes of `inner`.
[[nodiscard]] std::shared_ptr<CompletionModel> wrap_layer(const MiddlewareLayer& layer,
                                                          std::shared_ptr<CompletionModel> inner);

// Grows only. Its lock is held just to append, count or build the wrappers of one apply(), never while a
// model or a callable runs, so any thread may use the stack at any time.
class MiddlewareStack {
 public:
  void add(MiddlewareLayer layer);
  std::size_t size() const;
  // A new chain over `model`; layers added later do not change it.
  [[nodiscard]] std::shared_ptr<CompletionModel> apply(std::shared_ptr<CompletionModel> model) const;

 private:
  mutable std::mutex mutex_;
  std::vector<MiddlewareLayer> layers_;
};

}  // namespace travik::llm::decorators
