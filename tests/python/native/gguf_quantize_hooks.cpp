// quantize_gguf(input, output, type): llama.cpp's quantizer, for the K-quant fixtures of the local engine tests.
#include "testing_registry.h"

#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

extern "C" int travik_test_quantize_gguf(const char* input, const char* output, const char* type);

namespace nb = nanobind;

namespace {

const travik::testing::Registrar gguf_quantize_registrar([](nb::module_& m) {
  m.def("quantize_gguf", [](const std::string& input, const std::string& output, const std::string& type) {
    int status = 0;
    {
      nb::gil_scoped_release unlocked;
      status = travik_test_quantize_gguf(input.c_str(), output.c_str(), type.c_str());
    }
    if (status != 0) throw std::runtime_error("llama_model_quantize failed with " + std::to_string(status));
  });
});

}  // namespace
