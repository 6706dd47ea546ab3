// A chat model that answers at once, without I/O: the bare model of bench/decorator_layers_bench.py, so the cost of
// each decorator layer shows on its own. Its answer says where it ran: "worker" on the runtime's pool,
// "caller" on the thread that made the call. With a delay it waits that long before answering.
#include "testing_registry.h"

#include <nanobind/stl/pair.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <pthread.h>

#include "base/runtime/runtime.h"
#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/stream_chunk.h"
#include "python/providers/completion_model.h"

namespace nb = nanobind;
namespace llm = travik::llm;

namespace {

// How many InstantModels were destroyed, and whether the last one went with the interpreter lock held.
std::atomic<int> g_released{0};
std::atomic<bool> g_released_holding_lock{false};

class InstantModel final : public llm::CompletionModel {
 public:
  InstantModel(bool fails, std::chrono::microseconds delay) : fails_(fails), delay_(delay) {}
  ~InstantModel() override {
    g_released_holding_lock.store(PyGILState_Check() != 0);
    g_released.fetch_add(1);
  }
  std::string model_id() const override { return "instant"; }
  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest) override {
    if (delay_.count() > 0) co_await travik::runtime::sleep_for(delay_);
    if (fails_) co_return std::unexpected(llm::TravikError::unsupported("instant model: told to fail"));
    llm::CompletionResponse response;
    response.model = "instant";
    // By the thread's name: this module's copy of the runtime's thread-local flags is not the one the pool sets.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    response.content = std::string(name) == "travik-worker" ? "worker" : "caller";
    co_return response;
  }
  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest) override {
    co_return std::unexpected(llm::TravikError::unsupported("instant model: no streams"));
  }

 private:
  bool fails_;
  std::chrono::microseconds delay_;
};

const travik::testing::Registrar instant_model_registrar([](nb::module_& m) {
  // A travik.CompletionModel over InstantModel (the class is the real module's: types are shared by name); with
  // `fails` each call ends with an error.
  m.def(
      "instant_model",
      [](bool fails, double delay) {
        using travik::python::providers::PyCompletionModel;
        nb::object object = nb::inst_alloc(nb::type<PyCompletionModel>());
        auto* state = new (nb::inst_ptr<PyCompletionModel>(object)) PyCompletionModel();
        state->inner =
            std::make_shared<InstantModel>(fails, std::chrono::microseconds(static_cast<std::int64_t>(delay * 1e6)));
        state->starts_in_place = true;  // it answers in its first step
        nb::inst_mark_ready(object);
        return object;
      },
      nb::arg("fails") = false, nb::arg("delay") = 0.0);
  // (InstantModels destroyed so far, whether the last one went with the interpreter lock held).
  m.def("instant_model_releases", [] { return std::pair(g_released.load(), g_released_holding_lock.load()); });
});

}  // namespace
