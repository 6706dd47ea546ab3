#pragma once
// FastEmbedModel: the catalogue embedding runner behind the EmbeddingModel interface (provider "embed").
// Built once, synchronously; runs go to the blocking pool, one at a time per model.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "llm/embedding_model.h"
#include "local/onnx/embed_engine.h"
#include "local/onnx/options.h"

namespace travik::local::onnx {

class FastEmbedError {
 public:
  enum class Kind { UnknownModel, Init, Embed, MutexPoisoned, TaskPanicked };
  FastEmbedError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "unknown fastembed model: {}", "fastembed init failed: {}", "fastembed embed failed: {}",
  // "fastembed mutex poisoned: {}", "fastembed blocking task panicked: {}".
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

// The runner's own cache-directory variable, read when the options name no cache directory.
inline constexpr std::string_view kEmbedCacheEnv = "TRAVIK_EMBED_CACHE_DIR";
// Texts per runner batch when the options give no batch size.
inline constexpr std::uint64_t kDefaultRunnerBatch = 256;

class FastEmbedModel final : public llm::EmbeddingModel {
 public:
  // Blocks the calling thread while the files are fetched and the session opens.
  [[nodiscard]] static Result<std::shared_ptr<FastEmbedModel>, FastEmbedError> from_options(OnnxEmbedOptions options);

  std::string model_id() const override { return model_id_; }
  std::size_t dimensions() const override { return engine_->dim(); }
  asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override;

  // The run without the provider-error wrapping.
  asio::awaitable<Result<std::vector<std::vector<float>>, FastEmbedError>> embed_vectors(
      std::vector<std::string> texts) const;

  // A place in the queue of runs on the model's session; each embedding call takes one when it is made.
  runtime::TurnQueue::Ticket take_turn() const { return engine_->take_turn(); }

 private:
  FastEmbedModel(std::optional<std::uint64_t> max_batch_size, std::string model_id, std::shared_ptr<EmbedEngine> engine)
      : max_batch_size_(max_batch_size), model_id_(std::move(model_id)), engine_(std::move(engine)) {}

  std::optional<std::uint64_t> max_batch_size_;
  std::string model_id_;
  std::shared_ptr<EmbedEngine> engine_;
};

}  // namespace travik::local::onnx
