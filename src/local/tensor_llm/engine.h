#pragma once
// CandleLlmEngine: a loaded model with its tokenizer and context length, and the generation core: tokenize,
// fit the prompt into the context (keeping its end), run the prompt pass at position 0, then one token per
// pass, sampling each with the seeded sampler, until a stop token or the token budget. Blocking; runs on
// the blocking pool while the caller holds the engine slot's lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local/tensor_llm/candle_error.h"
#include "local/tensor_llm/quantized_llama.h"
#include "tokenizers/tokenizer.h"

namespace travik::local::tensor_llm {

inline constexpr std::string_view kEngineTarget = "travik_llm_candle::provider::engine";

struct GenerationParams {
  std::optional<double> temperature;  // 0.7 when absent
  std::optional<double> top_p;        // every token takes part when absent
  std::size_t max_tokens = 512;       // the stop token not counted
};

struct Generated {
  std::string text;
  std::size_t prompt_tokens = 0;      // before any cut, special tokens included
  std::size_t completion_tokens = 0;  // kept tokens; the stop token not counted
  bool reached_budget = false;        // ended at max_tokens rather than at the stop token
};

struct CandleLlmEngine {
  std::unique_ptr<QuantizedLlama> model;
  tokenizers::Tokenizer tokenizer;
  std::size_t context_length = 0;

  // The whole text, decoded in one call. Warns when the prompt is cut.
  CandleResult<Generated> generate(std::string_view prompt, const GenerationParams& params);

  // Each kept token decoded on its own; a non-empty piece goes to `send`, which answers false once nobody
  // reads any more: generation then stops at once. The prompt is cut silently. The result's text is empty.
  CandleResult<Generated> generate_streaming(std::string_view prompt, const GenerationParams& params,
                                             const std::function<bool(std::string)>& send);
};

// The first of "<|end|>", "</s>", "<|endoftext|>", "<|im_end|>" the tokenizer knows.
std::optional<std::uint32_t> find_stop_token(const tokenizers::Tokenizer& tokenizer);

}  // namespace travik::local::tensor_llm
