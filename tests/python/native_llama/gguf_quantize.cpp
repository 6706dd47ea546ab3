// llama.cpp's quantizer for test fixtures, behind a plain C function so that only this unit sees llama.cpp's
// headers; the test extension's hook calls it.
#include <llama.h>

#include <cstring>

extern "C" int travik_test_quantize_gguf(const char* input, const char* output, const char* type) {
  llama_model_quantize_params params = llama_model_quantize_default_params();
  if (std::strcmp(type, "Q4_K_M") == 0) params.ftype = LLAMA_FTYPE_MOSTLY_Q4_K_M;
  else if (std::strcmp(type, "Q8_0") == 0) params.ftype = LLAMA_FTYPE_MOSTLY_Q8_0;
  else return -1;
  return static_cast<int>(llama_model_quantize(input, output, &params));
}
