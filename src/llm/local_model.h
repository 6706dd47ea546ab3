#pragma once
// LocalModel: engines that hold model weights in memory (llama.cpp, whisper.cpp, local embedding
// models) implement it beside their model interface. A model is unloaded until load() succeeds and
// again after unload(); is_loaded() reports which. Implementations must be safe for concurrent calls.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "llm/error.h"

namespace travik::llm {

class LocalModel {
 public:
  virtual ~LocalModel() = default;

  virtual asio::awaitable<LlmResult<void>> load() = 0;
  virtual asio::awaitable<LlmResult<void>> unload() = 0;
  virtual asio::awaitable<bool> is_loaded() = 0;

  // An estimate, in bytes, of the memory the loaded model needs. Default: no estimate, at once.
  virtual asio::awaitable<std::optional<std::uint64_t>> vram_bytes() { co_return std::nullopt; }
};

}  // namespace travik::llm
