// TractEmbedModel: construction from the catalogue and the embedding call.
#include "local/onnx/tract_embed_model.h"

#include <fmt/format.h>

#include "base/runtime/describe.h"
#include "base/runtime/runtime.h"

namespace travik::local::onnx {

std::string TractError::display() const {
  switch (kind_) {
    case Kind::UnknownModel: return fmt::format("unknown tract embed model: {}", detail_);
    case Kind::Init: return fmt::format("tract model init failed: {}", detail_);
    case Kind::Embed: return fmt::format("tract embed failed: {}", detail_);
    case Kind::MutexPoisoned: return fmt::format("mutex poisoned: {}", detail_);
    case Kind::TaskPanicked: return fmt::format("blocking task panicked: {}", detail_);
  }
  return detail_;
}

Result<std::shared_ptr<TractEmbedModel>, TractError> TractEmbedModel::from_options(OnnxEmbedOptions options) {
  const std::string name = options.model_name.value_or(std::string(kDefaultModelName));
  // The name is resolved before the cache or the engine is touched, so an unknown model fails
  // without any of that work.
  const EmbedModelSpec* spec = find_embed_model(name);
  if (spec == nullptr) return fail(TractError(TractError::Kind::UnknownModel, name));
  auto cache = embed_model_cache(options.cache_dir, {});
  if (!cache)
    return fail(TractError(TractError::Kind::Init, fmt::format("cache init failed: {}", cache.error().display())));
  auto engine = EmbedEngine::load(*spec, *cache, EmbedEngine::Flavor::Tract, false);
  if (!engine) return fail(TractError(TractError::Kind::Init, std::move(engine.error())));
  // The constructor is private, which rules out make_shared. The stored id is the catalogue's
  // repo_id, not the name the caller asked for.
  return std::shared_ptr<TractEmbedModel>(
      new TractEmbedModel(options.max_batch_size, std::string(spec->repo_id), std::move(*engine)));
}

namespace {

// Parameters are taken by value because the coroutine starts only when awaited and its frame must
// own them by then.
asio::awaitable<Result<TractResponse, TractError>> embed_in_turn(std::shared_ptr<EmbedEngine> engine,
                                                                 std::optional<std::uint64_t> batch,
                                                                 std::string model_id, std::vector<std::string> texts,
                                                                 runtime::TurnQueue::Ticket ticket) {
  // Returns before waiting for the turn or entering the blocking pool.
  if (texts.empty()) co_return TractResponse{{}, std::move(model_id)};
  // The job owns the texts and a share of the engine, so it refers to nothing in the coroutine's
  // frame.
  auto run = [engine, texts = std::move(texts), batch]() { return engine->embed_blocking(texts, batch); };
  // A placeholder error, needed because the result is assigned inside the try block; it is either
  // overwritten or left behind by the return in the handler.
  Result<std::vector<std::vector<float>>, EmbedFailure> vectors = fail(EmbedFailure{});
  // Kept in a named local so that it lives past the blocking run, until the coroutine ends.
  auto turn = co_await runtime::TurnQueue::wait(std::move(ticket));
  try {
    vectors = co_await runtime::run_blocking(std::move(run));
  } catch (...) {
    // Only a thrown exception becomes TaskPanicked; failures the engine returns as values are
    // mapped below.
    co_return fail(TractError(TractError::Kind::TaskPanicked, runtime::describe(std::current_exception())));
  }
  if (!vectors) {
    const auto kind = vectors.error().kind == EmbedFailure::Kind::MutexPoisoned ? TractError::Kind::MutexPoisoned
                                                                                : TractError::Kind::Embed;
    co_return fail(TractError(kind, std::move(vectors.error().detail)));
  }
  co_return TractResponse{std::move(*vectors), std::move(model_id)};
}

}  // namespace

// The run's turn on the engine is taken here, where the call is made, before any hand-off.
asio::awaitable<Result<TractResponse, TractError>> TractEmbedModel::embed(std::vector<std::string> texts) const {
  // This is a plain function, not a coroutine, so take_turn() runs during the call itself. Runs
  // therefore queue in the order of the calls, not of the awaits; adding co_await here would
  // change that.
  return embed_in_turn(engine_, max_batch_size_, model_id_, std::move(texts), take_turn());
}

}  // namespace travik::local::onnx
