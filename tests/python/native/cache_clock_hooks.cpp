// A completion cache whose entries age by a clock the test moves, so a TTL test waits for nothing.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "llm/decorators/cache.h"
#include "python/providers/completion_model.h"
#include "testing_registry.h"

namespace nb = nanobind;

namespace travik::testing {
namespace {

using llm::decorators::CachedCompletionModel;

// A monotonic clock that stands still until advance() moves it.
struct ManualClock {
  std::atomic<std::int64_t> nanoseconds{0};

  CachedCompletionModel::TimePoint now() const {
    return CachedCompletionModel::TimePoint(std::chrono::nanoseconds(nanoseconds.load()));
  }
  void advance(double seconds) { nanoseconds.fetch_add(static_cast<std::int64_t>(seconds * 1e9)); }
};

Registrar cache_clock_hooks([](nb::module_& m) {
  nb::class_<ManualClock>(m, "ManualClock").def("advance", &ManualClock::advance, nb::arg("seconds"));
  // (a travik.CompletionModel like `cached`, a model made by `with_cache`, whose entries age by the clock, the
  // clock). It caches over the same model with the same configuration, in a store of its own, still empty.
  m.def("on_manual_clock", [](nb::handle cached) {
    using python::providers::PyCompletionModel;
    if (!nb::isinstance<PyCompletionModel>(cached)) throw nb::type_error("cached: a CompletionModel");
    const PyCompletionModel& made = *nb::inst_ptr<PyCompletionModel>(cached);
    auto layer = std::dynamic_pointer_cast<CachedCompletionModel>(made.inner);
    if (!layer) throw nb::value_error("cached: a model made by with_cache");
    auto clock = std::make_shared<ManualClock>();
    nb::object object = nb::inst_alloc(nb::type<PyCompletionModel>());
    auto* state = new (nb::inst_ptr<PyCompletionModel>(object)) PyCompletionModel();
    state->inner =
        std::make_shared<CachedCompletionModel>(layer->inner(), layer->config(), [clock] { return clock->now(); });
    state->local_model = made.local_model;
    state->starts_in_place = made.starts_in_place;
    state->python_layers = made.python_layers;
    nb::inst_mark_ready(object);
    return std::pair(object, nb::cast(clock));
  });
});

}  // namespace
}  // namespace travik::testing
