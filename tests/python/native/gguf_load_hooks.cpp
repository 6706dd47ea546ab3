// load_tensor_gguf(path, context_length): the tensor-library engine's GGUF loader on its own, without the hub and
// the tokenizer, so the loader fuzz and its crash table can drive it file by file. Returns "" when the model
// loaded (it is freed at once), else the error's text.
// ggml_abort(message) and terminate(): a failed ggml assertion and std::terminate in this module's copy of the
// engines, after quiet_engine_aborts; both end the process.
#include "testing_registry.h"

#include <nanobind/stl/string.h>

#include <exception>
#include <string>

#include "local/llamacpp/abort_guard.h"
#include "local/tensor_llm/gguf_model.h"

extern "C" void travik_test_ggml_abort(const char* message);

namespace nb = nanobind;

namespace {

const travik::testing::Registrar gguf_load_registrar([](nb::module_& m) {
  m.def(
      "load_tensor_gguf",
      [](const std::string& path, std::size_t context_length) {
        nb::gil_scoped_release unlocked;
        auto loaded = travik::local::tensor_llm::load_gguf_model(path, context_length);
        return loaded ? std::string() : loaded.error().display();
      },
      nb::arg("path"), nb::arg("context_length") = 64);
  m.def("ggml_abort", [](const std::string& message) {
    travik::local::llamacpp::quiet_engine_aborts();
    travik_test_ggml_abort(message.c_str());
  });
  m.def("terminate", [] {
    travik::local::llamacpp::quiet_engine_aborts();
    std::terminate();
  });
});

}  // namespace
