#pragma once
// TractEmbedModel: the catalogue embedding engine with its own error texts and response record. Built once,
// synchronously, from its options; every embedding call shares it.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "local/onnx/embed_engine.h"
#include "local/onnx/options.h"

namespace travik::local::onnx {

class TractError {
 public:
  enum class Kind { UnknownModel, Init, Embed, MutexPoisoned, TaskPanicked };
  TractError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "unknown tract embed model: {}", "tract model init failed: {}", "tract embed failed: {}",
  // "mutex poisoned: {}", "blocking task panicked: {}".
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

struct TractResponse {
  std::vector<std::vector<float>> embeddings;
  std::string model;
};

class TractEmbedModel {
 public:
  // Blocks the calling thread until the files are in the cache and the graph is loaded.
  [[nodiscard]] static Result<std::shared_ptr<TractEmbedModel>, TractError> from_options(OnnxEmbedOptions options);

  const std::string& model_id() const { return model_id_; }
  std::size_t dimensions() const { return engine_->dim(); }
  std::optional<std::uint64_t> max_batch_size() const { return max_batch_size_; }

  // Runs on the blocking pool, in its turn; an empty list answers at once.
  asio::awaitable<Result<TractResponse, TractError>> embed(std::vector<std::string> texts) const;

  // A place in the queue of runs on the model's session; each embedding call takes one when it is made.
  runtime::TurnQueue::Ticket take_turn() const { return engine_->take_turn(); }

 private:
  TractEmbedModel(std::optional<std::uint64_t> max_batch_size, std::string model_id,
                  std::shared_ptr<EmbedEngine> engine)
      : max_batch_size_(max_batch_size), model_id_(std::move(model_id)), engine_(std::move(engine)) {}

  std::optional<std::uint64_t> max_batch_size_;
  std::string model_id_;
  std::shared_ptr<EmbedEngine> engine_;
};

}  // namespace travik::local::onnx
