// Test hooks that hold a local embedding model's turn: a ticket taken in the model's queue at the hook's call, like
// any call's, whose turn is kept until the test lets it go. Tickets taken between calls show which call was served
// when, without relying on when their answers reach the loop.
#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>

#include "base/runtime/turn_queue.h"
#include "python/bridge/async_bridge.h"
#include "python/local/candle_embed_model.h"
#include "python/local/onnx_models.h"
#include "testing_registry.h"

namespace nb = nanobind;

namespace travik::testing {
namespace {

using runtime::TurnQueue;

struct HeldTurn {
  std::mutex mutex;
  TurnQueue::Turn turn;
};

asio::awaitable<bool> keep_turn(TurnQueue::Ticket ticket, std::shared_ptr<HeldTurn> held) {
  TurnQueue::Turn turn = co_await TurnQueue::wait(std::move(ticket));
  std::lock_guard lock(held->mutex);
  held->turn = std::move(turn);
  co_return true;
}

TurnQueue::Ticket ticket_of(nb::handle model) {
  using python::local::PyCandleEmbedModel;
  using python::local::PyFastEmbedModel;
  using python::local::PyTractEmbedModel;
  if (nb::isinstance<PyFastEmbedModel>(model)) return nb::inst_ptr<PyFastEmbedModel>(model)->model->take_turn();
  if (nb::isinstance<PyTractEmbedModel>(model)) return nb::inst_ptr<PyTractEmbedModel>(model)->model->take_turn();
  if (nb::isinstance<PyCandleEmbedModel>(model)) return nb::inst_ptr<PyCandleEmbedModel>(model)->model->take_turn();
  throw nb::type_error("expected FastEmbedModel, TractEmbedModel or CandleEmbedModel");
}

Registrar engine_turn_hooks([](nb::module_& m) {
  // (an awaitable that resolves once the turn has come, a callable that ends the turn).
  m.def("hold_turn", [](nb::handle model) {
    auto held = std::make_shared<HeldTurn>();
    nb::object granted =
        python::bridge::to_python_awaitable(keep_turn(ticket_of(model), held), [](bool) { return nb::none(); });
    nb::object release = nb::cpp_function([held] {
      TurnQueue::Turn ended;
      {
        std::lock_guard lock(held->mutex);
        ended = std::move(held->turn);
      }
    });
    return nb::make_tuple(granted, release);
  });
});

}  // namespace
}  // namespace travik::testing
