// Test hooks for Python embedding models reached from native code: the subclass adapter as the library's own
// callers (memory stores, decorators) drive it.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/record.h"
#include "llm/embedding_response.h"
#include "python/bridge/async_bridge.h"
#include "python/providers/subclass_embedding_model.h"
#include "testing_registry.h"

namespace nb = nanobind;

namespace travik::testing {
namespace {

asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> run_embed(std::shared_ptr<llm::EmbeddingModel> model,
                                                                  std::vector<std::string> texts) {
  co_return co_await model->embed(std::move(texts));
}

Registrar embedding_hooks([](nb::module_& m) {
  // The adapter over `object` with the identity given; resolves to the response as JSON text, or raises
  // RuntimeError with the library error's display text.
  m.def("subclass_embed",
        [](nb::handle object, const std::string& model_id, std::size_t dimensions, std::vector<std::string> texts) {
          auto model = python::providers::make_subclass_embedding_model(model_id, dimensions, object);
          if (model->model_id() != model_id || model->dimensions() != dimensions)
            throw nb::value_error("identity lost");
          return python::bridge::to_python_awaitable(
              run_embed(std::move(model), std::move(texts)), [](llm::LlmResult<llm::EmbeddingResponse> result) {
                if (!result) {
                  PyErr_SetString(PyExc_RuntimeError, result.error().display().c_str());
                  throw nb::python_error();
                }
                return nb::str(json::to_json_text(*result).value().c_str());
              });
        });
});

}  // namespace
}  // namespace travik::testing
