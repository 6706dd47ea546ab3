#pragma once
// QuantizedLlama: what generation needs of the quantised llama model: one forward pass over a batch of one
// token sequence at a start position, giving the logits of the last position. The model keeps its
// key/value cache between calls; a pass at position 0 starts it afresh. Not thread-safe: the engine slot's
// lock gives one generation the model at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "local/tensor_llm/candle_error.h"

namespace travik::local::tensor_llm {

class QuantizedLlama {
 public:
  // Which step of a forward pass failed, for the engine's texts.
  enum class Step { TensorCreation, Forward, LastRow };
  struct Failure {
    Step step;
    std::string text;
  };

  virtual ~QuantizedLlama() = default;
  virtual std::size_t vocab_size() const = 0;
  virtual Result<std::vector<float>, Failure> forward(std::span<const std::uint32_t> tokens, std::size_t start_pos) = 0;
};

// Builds the model from a GGUF file for a context of `context_length` tokens: "cannot open {}: {}",
// "GGUF parse error: {}" or "model weight load error: {}" as ModelLoad errors. Blocks; call it on the
// blocking pool.
using ModelLoader =
    std::function<CandleResult<std::unique_ptr<QuantizedLlama>>(const std::filesystem::path&, std::size_t)>;

}  // namespace travik::local::tensor_llm
