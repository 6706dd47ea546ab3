// A chat model that answers at once, without I/O: the bare model of bench/decorator_layers_bench.py, so the cost of
// each decorator layer shows on its own.
#include "testing_registry.h"

#include <memory>
#include <string>

#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/stream_chunk.h"
#include "python/providers/completion_model.h"

namespace nb = nanobind;
namespace llm = travik::llm;

namespace {

class InstantModel final : public llm::CompletionModel {
 public:
  std::string model_id() const override { return "instant"; }
  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest) override {
    llm::CompletionResponse response;
    response.model = "instant";
    response.content = "ok";
    co_return response;
  }
  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest) override {
    co_return std::unexpected(llm::TravikError::unsupported("instant model: no streams"));
  }
};

const travik::testing::Registrar registrar([](nb::module_& m) {
  // A travik.CompletionModel over InstantModel (the class is the real module's: types are shared by name).
  m.def("instant_model", [] {
    using travik::python::providers::PyCompletionModel;
    nb::object object = nb::inst_alloc(nb::type<PyCompletionModel>());
    auto* state = new (nb::inst_ptr<PyCompletionModel>(object)) PyCompletionModel();
    state->inner = std::make_shared<InstantModel>();
    nb::inst_mark_ready(object);
    return object;
  });
});

}  // namespace
