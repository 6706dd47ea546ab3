// FastEmbedModel: construction from the catalogue, the run, and the EmbeddingModel face.
#include "local/onnx/fast_embed_model.h"

#include <fmt/format.h>

#include "base/runtime/describe.h"
#include "base/runtime/runtime.h"
#include "llm/embedding_response.h"

namespace travik::local::onnx {

// Connects the embedding engine to the asynchronous model interface. from_options resolves a
// catalogue row, a cache and a loaded engine, in that order, and stops at the first failure. Each
// embedding call takes its queue ticket at once, then a coroutine waits for that turn, runs the
// engine on a blocking thread and turns its failures into FastEmbedError. embed adds the response
// record and the provider error on top of embed_vectors.
std::string FastEmbedError::display() const {
  switch (kind_) {
    case Kind::UnknownModel: return fmt::format("unknown fastembed model: {}", detail_);
    case Kind::Init: return fmt::format("fastembed init failed: {}", detail_);
    case Kind::Embed: return fmt::format("fastembed embed failed: {}", detail_);
    case Kind::MutexPoisoned: return fmt::format("fastembed mutex poisoned: {}", detail_);
    case Kind::TaskPanicked: return fmt::format("fastembed blocking task panicked: {}", detail_);
  }
  return detail_;
}

// Nothing is fetched for an unknown name, as the catalogue lookup comes first. The model id
// becomes the row's repo_id, not the name the caller gave. An unset batch size is kept unset here
// and gets its default when a run is made.
Result<std::shared_ptr<FastEmbedModel>, FastEmbedError> FastEmbedModel::from_options(OnnxEmbedOptions options) {
  const std::string name = options.model_name.value_or(std::string(kDefaultModelName));
  const EmbedModelSpec* spec = find_embed_model(name);
  if (spec == nullptr) {
    return fail(FastEmbedError(FastEmbedError::Kind::UnknownModel,
                               fmt::format("\"{}\": no model of that name in the embedding catalogue", name)));
  }
  auto cache = embed_model_cache(options.cache_dir, kEmbedCacheEnv);
  if (!cache) return fail(FastEmbedError(FastEmbedError::Kind::Init, cache.error().display()));
  auto engine =
      EmbedEngine::load(*spec, *cache, EmbedEngine::Flavor::Runner, options.show_download_progress.value_or(true));
  if (!engine) return fail(FastEmbedError(FastEmbedError::Kind::Init, std::move(engine.error())));
  return std::shared_ptr<FastEmbedModel>(
      new FastEmbedModel(options.max_batch_size, std::string(spec->repo_id), std::move(*engine)));
}

namespace {

using Vectors = std::vector<std::vector<float>>;

// Every argument is taken by value because the coroutine may run long after the caller's own
// variables are gone.
asio::awaitable<Result<Vectors, FastEmbedError>> vectors_in_turn(std::shared_ptr<EmbedEngine> engine,
                                                                 std::uint64_t batch, std::vector<std::string> texts,
                                                                 runtime::TurnQueue::Ticket ticket) {
  // Returning here also drops the unused ticket, so an empty call does not hold up the queue.
  if (texts.empty()) co_return Vectors{};
  // 0 texts per batch would never finish; it runs one text at a time.
  auto run = [engine, texts = std::move(texts), batch]() { return engine->embed_blocking(texts, batch); };
  Result<Vectors, EmbedFailure> vectors = fail(EmbedFailure{});
  // `turn` is a local of the coroutine, so it is held through the blocking run and let go on every
  // way out, errors included.
  auto turn = co_await runtime::TurnQueue::wait(std::move(ticket));
  try {
    // The closure owns the texts and shares the engine, so both stay alive on the other thread.
    vectors = co_await runtime::run_blocking(std::move(run));
  } catch (...) {
    co_return fail(FastEmbedError(FastEmbedError::Kind::TaskPanicked, runtime::describe(std::current_exception())));
  }
  if (!vectors) {
    const auto kind = vectors.error().kind == EmbedFailure::Kind::MutexPoisoned ? FastEmbedError::Kind::MutexPoisoned
                                                                                : FastEmbedError::Kind::Embed;
    co_return fail(FastEmbedError(kind, std::move(vectors.error().detail)));
  }
  co_return std::move(*vectors);
}

// Flattens any FastEmbedError into a provider error carrying its display text; its kind is not
// kept as a separate value.
asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> respond(
    std::string model_id, asio::awaitable<Result<Vectors, FastEmbedError>> embedding) {
  llm::EmbeddingResponse response;
  response.model = std::move(model_id);
  auto vectors = co_await std::move(embedding);
  if (!vectors) co_return fail(llm::TravikError::provider("embed", vectors.error().display()));
  response.embeddings = std::move(*vectors);
  co_return response;
}

}  // namespace

// Both take the run's turn on the engine here, where the call is made, before any hand-off.
asio::awaitable<Result<Vectors, FastEmbedError>> FastEmbedModel::embed_vectors(std::vector<std::string> texts) const {
  // Not itself a coroutine: an asio awaitable does not start its body until awaited, so a ticket
  // taken inside would follow the order of awaiting, not of calling.
  return vectors_in_turn(engine_, max_batch_size_.value_or(kDefaultRunnerBatch), std::move(texts), take_turn());
}

asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> FastEmbedModel::embed(std::vector<std::string> texts) {
  return respond(model_id_, embed_vectors(std::move(texts)));
}

}  // namespace travik::local::onnx
