#include "local/tensor_llm/gguf_model.h"

namespace travik::local::tensor_llm {

CandleResult<std::unique_ptr<QuantizedLlama>> load_gguf_model(const std::filesystem::path& path, std::size_t) {
  return fail(CandleLlmError::model_load("model weight load error: the tensor library is not built in"));
}

}  // namespace travik::local::tensor_llm
