#pragma once
// The quantised llama model on llama.cpp's model code: the GGUF file is read with ggml's GGUF reader (so a
// malformed file is a parse error, apart from a weight load error), then one llama.cpp context of the
// engine's context length holds the key/value cache that forward passes reuse.

#include "local/tensor_llm/quantized_llama.h"

namespace travik::local::tensor_llm {

// The engine's default ModelLoader.
CandleResult<std::unique_ptr<QuantizedLlama>> load_gguf_model(const std::filesystem::path& path,
                                                              std::size_t context_length);

}  // namespace travik::local::tensor_llm
