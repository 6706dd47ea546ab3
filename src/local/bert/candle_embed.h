#pragma once
// CandleEmbedModel: local sentence embeddings from a hub repository's config.json, tokenizer.json and
// model.safetensors, run by the Eigen BERT encoder on the CPU. Construction loads the engine; unload()
// empties its slot and the next load() or embed() fills it again with the same options.
//
// The slot is a runtime read-write lock over a shared engine; a load holds the write lock for the whole
// load, so concurrent loads load once. Runs go one at a time, in the order of their calls, and take the engine's own
// mutex on the blocking pool.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/runtime/rw_lock.h"
#include "base/runtime/turn_queue.h"
#include "llm/embedding_model.h"
#include "llm/local_model.h"

namespace travik::local::bert {

inline constexpr std::string_view kDefaultEmbedModelId = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr std::string_view kCandleEmbedProvider = "candle-embed";

struct CandleEmbedOptions {
  std::optional<std::string> model_id;             // absent: kDefaultEmbedModelId
  std::optional<std::string> device;               // absent: "cpu"
  std::optional<std::string> revision;             // absent: "main"
  std::optional<std::filesystem::path> cache_dir;  // absent: the default model cache
};

struct CandleEmbedError {
  enum class Kind { InvalidOptions, ModelLoad, Operation, EngineUnavailable, TaskPanicked };
  Kind kind;
  std::string detail;

  static CandleEmbedError invalid_options(std::string text) { return {Kind::InvalidOptions, std::move(text)}; }
  static CandleEmbedError model_load(std::string text) { return {Kind::ModelLoad, std::move(text)}; }
  static CandleEmbedError operation(std::string text) { return {Kind::Operation, std::move(text)}; }
  std::string display() const;
};

template <class T>
using CandleEmbedResult = Result<T, CandleEmbedError>;

// The options' checks, in order: device, model_id, revision set but empty.
[[nodiscard]] CandleEmbedResult<void> validate(const CandleEmbedOptions& options);
// Only the CPU is built in.
[[nodiscard]] CandleEmbedResult<void> parse_device(const CandleEmbedOptions& options);

class CandleEmbedEngine;

class CandleEmbedModel : public llm::EmbeddingModel, public llm::LocalModel {
 public:
  // Checks the options, then loads the engine once.
  [[nodiscard]] static asio::awaitable<CandleEmbedResult<std::shared_ptr<CandleEmbedModel>>> from_options(
      CandleEmbedOptions options);

  std::string model_id() const override { return model_id_; }
  std::size_t dimensions() const override { return dims_; }
  const CandleEmbedOptions& options() const { return options_; }

  asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override;

  // A place in the queue of runs on the encoder; each embedding call takes one when it is made.
  runtime::TurnQueue::Ticket take_turn() const;

  // The engine-level outcome, for callers that report CandleEmbedError texts themselves.
  asio::awaitable<CandleEmbedResult<void>> ensure_loaded_engine();
  asio::awaitable<llm::LlmResult<void>> load() override;
  asio::awaitable<llm::LlmResult<void>> unload() override;
  asio::awaitable<bool> is_loaded() override;

  struct Slot;

 private:
  CandleEmbedModel(std::string model_id, CandleEmbedOptions options, std::shared_ptr<Slot> slot, std::size_t dims)
      : model_id_(std::move(model_id)), options_(std::move(options)), slot_(std::move(slot)), dims_(dims) {}

  asio::awaitable<CandleEmbedResult<std::shared_ptr<CandleEmbedEngine>>> ensure_loaded();
  asio::awaitable<CandleEmbedResult<std::vector<std::vector<float>>>> run(std::vector<std::string> texts,
                                                                          runtime::TurnQueue::Ticket ticket);

  std::string model_id_;
  CandleEmbedOptions options_;
  std::shared_ptr<Slot> slot_;
  std::size_t dims_;
};

}  // namespace travik::local::bert
