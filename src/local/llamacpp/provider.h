#pragma once
// LlamaCppProvider: runs GGUF chat models through llama.cpp on this machine. Built from its options without
// touching anything; the model is loaded on first use (or by ensure_loaded) into a slot shared by every copy
// of the provider, and stays there until unload(). Each generation takes its own share of the loaded engine,
// so an unload meanwhile frees the model only when the last generation ends.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/turn_queue.h"
#include "llm/async_stream.h"
#include "local/llm_options.h"
#include "local/llamacpp/engine.h"
#include "local/llamacpp/llamacpp_error.h"
#include "local/llamacpp/records.h"

namespace travik::local::llamacpp {

using LlamaCppEngineStream = llm::AsyncStream<LlamaCppResult<LlamaCppInferenceChunk>>;

// How many streamed items wait unread before the generation pauses.
inline constexpr std::size_t kStreamQueueCapacity = 32;

class LlamaCppProvider {
 public:
  // Refuses a given but empty model_path, then a given but empty device.
  static LlamaCppResult<LlamaCppProvider> from_options(local::LlamaCppOptions options);

  const local::LlamaCppOptions& options() const { return options_; }
  // The configured model_path, else "llamacpp".
  std::string model_id() const;

  // The loaded engine, loading it first when the slot is empty (the path resolved, a hub file downloaded,
  // the model loaded on the blocking pool). Concurrent first calls load once.
  asio::awaitable<LlamaCppResult<std::shared_ptr<LlamaCppEngine>>> ensure_loaded() const;
  asio::awaitable<bool> is_loaded() const;
  asio::awaitable<void> unload() const;

  // A place in the model's queue of generations, taken when a call is made: generations run one at a time, in the
  // order of their tickets. Dropped unused, or its call cancelled while waiting, it leaves the queue.
  runtime::TurnQueue::Ticket take_turn() const;

  // One whole generation on the blocking pool, in its turn; `max_tokens` bounds the generated tokens. The ticket
  // is taken here, at the call, unless one is given.
  asio::awaitable<LlamaCppResult<LlamaCppInferenceResult>> complete(std::vector<LlamaCppChatMessage> messages,
                                                                    std::optional<std::uint32_t> max_tokens = {}) const;
  asio::awaitable<LlamaCppResult<LlamaCppInferenceResult>> complete(std::vector<LlamaCppChatMessage> messages,
                                                                    std::optional<std::uint32_t> max_tokens,
                                                                    runtime::TurnQueue::Ticket ticket) const;

  // Returns at once; loading and generation run in a task behind the stream, the generation in its turn. A load
  // failure is the stream's only item; a generation error its last. Dropping the stream stops the generation at
  // its next piece (or before the prompt's evaluation) and releases the engine.
  LlamaCppEngineStream stream(std::vector<LlamaCppChatMessage> messages,
                              std::optional<std::uint32_t> max_tokens = {}) const;
  LlamaCppEngineStream stream(std::vector<LlamaCppChatMessage> messages, std::optional<std::uint32_t> max_tokens,
                              runtime::TurnQueue::Ticket ticket) const;

 private:
  struct Slot;
  LlamaCppProvider(local::LlamaCppOptions options, std::shared_ptr<Slot> slot)
      : options_(std::move(options)), slot_(std::move(slot)) {}

  local::LlamaCppOptions options_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace travik::local::llamacpp
