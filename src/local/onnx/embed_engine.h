#pragma once
// The loaded ONNX embedding model both ONNX engines run: the catalogue row's files fetched through the model
// cache, its tokenizer and an ONNX Runtime session, and the blocking embedding run over them (tokenise,
// build the input matrices, run under the model's lock, pool, normalise).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "base/runtime/turn_queue.h"
#include "local/onnx/catalog.h"
#include "local/onnx/ort_runtime.h"
#include "models/model_cache.h"
#include "tokenizers/tokenizer.h"

namespace travik::local::onnx {

// A failed run: `detail` is the inner text ("tokenize failed: {}", "... run failed: {}", ...).
struct EmbedFailure {
  enum class Kind { Embed, MutexPoisoned };
  Kind kind = Kind::Embed;
  std::string detail;
};

class EmbedEngine {
 public:
  // Which engine's words the run's texts use: "tract run failed: {}" or "onnx run failed: {}".
  enum class Flavor { Tract, Runner };

  // Fetches the row's ONNX file, "tokenizer.json" and companion files through `cache` (blocking the
  // calling thread, which must not hold the interpreter lock), then loads the tokenizer and the graph.
  // The error is the init detail: "failed to download {}: {}", "failed to download tokenizer.json: {}",
  // "tokenizer load failed: {}", "onnx parse failed: {}".
  [[nodiscard]] static Result<std::shared_ptr<EmbedEngine>, std::string> load(const EmbedModelSpec& spec,
                                                                              const models::ModelCache& cache,
                                                                              Flavor flavor, bool show_progress);

  std::size_t dim() const { return dim_; }
  bool cls_pooling() const { return cls_pooling_; }
  std::size_t input_count() const { return session_->input_count(); }

  // A place in the queue of runs on this engine's session, taken when a call is made: runs go one at a time, in the
  // order of their tickets, each waiting for its turn on the async side (no blocking thread held while it waits).
  // Dropped unused, or its call cancelled while waiting, it leaves the queue.
  runtime::TurnQueue::Ticket take_turn() const { return turns_.take(); }

  // One vector per text in input order, in batches of batch_size_for(max_batch_size, n).
  [[nodiscard]] Result<std::vector<std::vector<float>>, EmbedFailure> embed_blocking(
      std::span<const std::string> texts, std::optional<std::uint64_t> max_batch_size) const;

 private:
  EmbedEngine(tokenizers::Tokenizer tokenizer, std::unique_ptr<InferenceSession> session, const EmbedModelSpec& spec,
              Flavor flavor)
      : tokenizer_(std::move(tokenizer)),
        session_(std::move(session)),
        dim_(spec.dim),
        cls_pooling_(spec.cls_pooling),
        flavor_(flavor) {}

  Result<std::vector<std::vector<float>>, EmbedFailure> embed_batch(std::span<const std::string> texts) const;
  // One graph run over encodings of like length: one vector per encoding, in their order.
  Result<std::vector<std::vector<float>>, EmbedFailure> embed_run(
      std::span<const tokenizers::Encoding> encodings) const;

  tokenizers::Tokenizer tokenizer_;
  std::unique_ptr<InferenceSession> session_;
  std::size_t dim_;
  bool cls_pooling_;
  Flavor flavor_;
  mutable std::mutex run_mutex_;
  mutable bool poisoned_ = false;  // a run ended abnormally while holding run_mutex_
  runtime::TurnQueue turns_;
};

// The model cache an engine fetches into: `cache_dir` when given, else `env_var`'s value when that is set
// and not empty (an empty name reads none), else the user cache directory of the model cache.
[[nodiscard]] models::ModelCacheResult<models::ModelCache> embed_model_cache(
    const std::optional<std::string>& cache_dir, std::string_view env_var);

}  // namespace travik::local::onnx
