#pragma once
// CandleLlmProvider: the tensor-library LLM engine. Built from CandleLlmOptions without loading anything; the
// first ensure_loaded fetches tokenizer.json and a GGUF file from the model hub (the hub client's own
// cache, at the options' revision) and builds the model on the blocking pool. The engine lives in a slot
// behind a fair async lock that a load holds throughout and a generation holds until it ends; copies of a
// provider share the slot. Generations take turns in the slot's queue in the order of their calls, and only the
// one whose turn it is waits for the lock. It is also the engine's LocalModel (load, unload, is_loaded).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/runtime/async_semaphore.h"
#include "base/runtime/turn_queue.h"
#include "local/llm_options.h"
#include "base/runtime/stream_pipe.h"
#include "llm/local_model.h"
#include "local/tensor_llm/engine.h"
#include "local/tensor_llm/prompt.h"

namespace travik::local::tensor_llm {

inline constexpr std::string_view kProviderId = "candle-llm";
inline constexpr std::size_t kDefaultContextLength = 4096;
inline constexpr std::size_t kStreamCapacity = 64;

struct CandleInferenceResult {
  std::string content;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double total_time_secs = 0.0;
  bool reached_budget = false;  // ended at max_tokens: the adapter reports "length"
};

// One item of a streamed generation: a text piece, the end (whether it came at the budget), or the error
// that ends the stream.
struct StreamEnd {
  bool reached_budget = false;
};
using StreamItem = std::variant<std::string, StreamEnd, CandleLlmError>;

using StreamPipe = runtime::StreamPipe<StreamItem>;

// The receiving end of a generation: items until the end. Destroying it abandons the queue, so the generation
// stops at its next piece and releases the engine.
class CandleStream {
 public:
  explicit CandleStream(std::shared_ptr<StreamPipe> channel) : channel_(std::move(channel)) {}
  CandleStream(CandleStream&&) noexcept = default;
  CandleStream& operator=(CandleStream&&) noexcept = default;
  ~CandleStream();
  // The next item, or nothing once the generation has ended.
  asio::awaitable<std::optional<StreamItem>> next();
  // The next item if the generation has already queued it, else nothing (which is not the end).
  std::optional<StreamItem> try_next();

 private:
  std::shared_ptr<StreamPipe> channel_;
};

class CandleLlmProvider final : public llm::LocalModel {
 public:
  struct Slot {
    runtime::AsyncSemaphore lock{1};  // served first come, first served
    std::unique_ptr<CandleLlmEngine> engine;
    runtime::TurnQueue turns;  // the generations, one at a time, in call order
  };

  // The held lock with the filled slot; moving it moves the hold. Dropping it releases the lock.
  class Guard {
   public:
    Guard(runtime::AsyncSemaphore::Permit permit, std::shared_ptr<Slot> slot)
        : permit_(std::move(permit)), slot_(std::move(slot)) {}
    CandleLlmEngine* engine() const { return slot_->engine.get(); }

   private:
    runtime::AsyncSemaphore::Permit permit_;
    std::shared_ptr<Slot> slot_;
  };

  // "model_id must not be empty when specified", then "device must not be empty when specified".
  [[nodiscard]] static CandleResult<CandleLlmProvider> from_options(local::CandleLlmOptions options);

  // Tests replace how the model is built from its GGUF file.
  void set_model_loader(ModelLoader loader) { loader_ = std::move(loader); }

  const local::CandleLlmOptions& options() const { return options_; }
  const std::optional<std::string>& model_id() const { return model_id_; }

  asio::awaitable<CandleResult<Guard>> ensure_loaded() const;

  // A place in the queue of generations, taken when a call is made: generations run one at a time, in the order
  // of their tickets. Dropped unused, or its call cancelled while waiting, it leaves the queue.
  runtime::TurnQueue::Ticket take_turn() const { return slot_->turns.take(); }

  // One whole generation, in its turn. The ticket is taken here, at the call, unless one is given.
  asio::awaitable<CandleResult<CandleInferenceResult>> infer(std::vector<CandleChatTurn> turns,
                                                             GenerationParams params) const;
  asio::awaitable<CandleResult<CandleInferenceResult>> infer(std::vector<CandleChatTurn> turns, GenerationParams params,
                                                             runtime::TurnQueue::Ticket ticket) const;
  // The channel of a generation started on the blocking pool in its turn; a load failure is returned instead.
  // The ticket is taken here, at the call, unless one is given.
  asio::awaitable<CandleResult<CandleStream>> infer_stream(std::vector<CandleChatTurn> turns,
                                                           GenerationParams params) const;
  asio::awaitable<CandleResult<CandleStream>> infer_stream(std::vector<CandleChatTurn> turns, GenerationParams params,
                                                           runtime::TurnQueue::Ticket ticket) const;

  asio::awaitable<llm::LlmResult<void>> load() override;
  asio::awaitable<llm::LlmResult<void>> unload() override;
  asio::awaitable<bool> is_loaded() override;

 private:
  CandleLlmProvider(local::CandleLlmOptions options, ModelLoader loader);

  // Each keeps its own copy of the provider, so the call outlives the object it was made on.
  static asio::awaitable<CandleResult<CandleInferenceResult>> infer_in_turn(CandleLlmProvider self,
                                                                            std::vector<CandleChatTurn> turns,
                                                                            GenerationParams params,
                                                                            runtime::TurnQueue::Ticket ticket);
  static asio::awaitable<CandleResult<CandleStream>> stream_in_turn(CandleLlmProvider self,
                                                                    std::vector<CandleChatTurn> turns,
                                                                    GenerationParams params,
                                                                    runtime::TurnQueue::Ticket ticket);

  local::CandleLlmOptions options_;
  std::optional<std::string> model_id_;
  std::shared_ptr<Slot> slot_;
  ModelLoader loader_;
};

// The GGUF file names tried for `quantization`, in order.
std::vector<std::string> gguf_candidates(std::string_view quantization);

// The library error of an engine failure: provider "candle-llm", the display text, no status.
llm::TravikError to_travik_error(const CandleLlmError& error);

}  // namespace travik::local::tensor_llm
