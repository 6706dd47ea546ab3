// PipelineState, the read-only view that stage conditions and input mappers receive, and the two bridges
// through which the engine calls them. The calls are plain: a coroutine from an `async def` callable is never
// awaited, so such a condition counts as false and such a mapper gives null.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/py_text.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/pipeline/pipeline_objects.h"
#include "python/pipeline/python_call_internal.h"
#include "python/types/usage.h"

namespace travik::python::pipeline {

namespace {

constexpr const char* kStateDoc =
    "Read-only view of pipeline state.\n\n"
    "Passed to a stage's ``condition`` and ``input_mapper``. The view is only valid during the callback\n"
    "call: storing it and reading it after the callback returned is not supported (it raises RuntimeError).";

// What a view reads: the engine state while its callback runs, nothing afterwards. The engine does not
// change the state while the callback runs; the mutex only orders a late read against the release.
struct ViewCell {
  mutable std::mutex mutex;
  const core_pipeline::PipelineState* state = nullptr;
};

struct PyPipelineState {
  std::shared_ptr<ViewCell> cell;
};

// What `read` copies out of the engine state, under the cell's mutex (no Python work there).
template <class Read>
auto copy_state(const ViewCell& cell, Read read) {
  std::lock_guard lock(cell.mutex);
  if (cell.state == nullptr) {
    bridge::raise_runtime_error("PipelineState is only valid during the callback call");
  }
  return read(*cell.state);
}

// The same for a JSON value, converted once copied; None when `read` finds none.
template <class Read>
nb::object read_state(const ViewCell& cell, Read read) {
  std::optional<Json> value = copy_state(cell, read);
  if (!value) return nb::none();
  return convert::json_to_py_with_refs(*value);
}

// A Python bool, or NumPy's boolean scalar read through its truth value; anything else is false.
bool is_true(nb::handle result) {
  if (PyBool_Check(result.ptr())) return result.ptr() == Py_True;
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(result.ptr()));
  nb::object module = nb::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module.is_valid() || !PyUnicode_Check(module.ptr()) ||
      PyUnicode_CompareWithASCIIString(module.ptr(), "numpy") != 0) {
    PyErr_Clear();
    return false;
  }
  const char* name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  const std::string_view short_name = std::string_view(name).substr(std::string_view(name).rfind('.') + 1);
  if (short_name != "bool_" && short_name != "bool") return false;
  int truth = PyObject_IsTrue(result.ptr());
  if (truth < 0) throw nb::python_error();
  return truth == 1;
}

// A view over `state` for one call, released when the call has ended, however it ended.
struct ViewLease {
  std::shared_ptr<ViewCell> cell = std::make_shared<ViewCell>();
  explicit ViewLease(const core_pipeline::PipelineState& state) { cell->state = &state; }
  ~ViewLease() {
    std::lock_guard lock(cell->mutex);
    cell->state = nullptr;
  }
};

asio::awaitable<bool> call_condition(std::shared_ptr<const PythonCallable> target,
                                     const core_pipeline::PipelineState* state) {
  ViewLease lease(*state);
  auto make_view = [cell = lease.cell] { return nb::cast(PyPipelineState{cell}); };
  auto read = [](nb::handle result) { return is_true(result); };
  auto outcome = co_await target->call<bool>(std::move(make_view), std::move(read));
  if (!outcome) {
    print_failure(outcome.error());
    co_return false;
  }
  co_return *outcome;
}

asio::awaitable<Json> call_input_mapper(std::shared_ptr<const PythonCallable> target,
                                        const core_pipeline::PipelineState* state) {
  ViewLease lease(*state);
  auto make_view = [cell = lease.cell] { return nb::cast(PyPipelineState{cell}); };
  auto read = [](nb::handle result) -> Json {
    // A value with no JSON form gives null, silently.
    try {
      return convert::py_to_json_with_refs(result);
    } catch (nb::python_error&) {
      return nullptr;
    }
  };
  auto outcome = co_await target->call<Json>(std::move(make_view), std::move(read));
  if (!outcome) {
    print_failure(outcome.error());
    co_return nullptr;
  }
  co_return std::move(*outcome);
}

void register_state(nb::module_& m) {
  using State = core_pipeline::PipelineState;
  using Cell = std::shared_ptr<ViewCell>;
  // Each optional is made in place: nlohmann's own conversion operator makes a plain `return json;` into an
  // optional ambiguous for newer compilers (g++ 16).
  bridge::HandleClass<&PyPipelineState::cell> cls(m, "PipelineState", kStateDoc);
  cls.getter(
      "input",
      [](const ViewCell& cell) {
        return read_state(cell, [](const State& s) -> std::optional<Json> {
          return std::optional<Json>(std::in_place, s.input.get());
        });
      },
      "The original pipeline input.");
  cls.method(
      "get",
      [](const Cell& cell, const std::string& key) {
        return read_state(*cell, [&](const State& s) -> std::optional<Json> {
          const Json& shared = s.shared_state.get();
          if (!shared.is_object()) return std::nullopt;
          auto found = shared.find(key);
          if (found == shared.end()) return std::nullopt;
          return std::optional<Json>(std::in_place, *found);
        });
      },
      bridge::args_first, nb::arg("key").none(), nb::sig("def get(self, key)"),
      "Get a value from the shared key/value store.");
  cls.method(
      "stage_result",
      [](const Cell& cell, const std::string& name) {
        return read_state(*cell, [&](const State& s) -> std::optional<Json> {
          const Json* output = s.output_of(name);
          if (output == nullptr) return std::nullopt;
          return std::optional<Json>(std::in_place, *output);
        });
      },
      bridge::args_first, nb::arg("name").none(), nb::sig("def stage_result(self, name)"),
      "Get the output of a specific completed stage by name.");
  cls.method(
      "last_result",
      [](const Cell& cell) {
        return read_state(*cell, [](const State& s) -> std::optional<Json> {
          return std::optional<Json>(std::in_place, s.last_output());
        });
      },
      nb::sig("def last_result(self)"),
      "The output of the most recently completed stage, or the original\ninput when no stage has completed yet.");
  cls.getter(
      "usage_total",
      [](const ViewCell& cell) {
        return nb::cast(types::PyTokenUsage{copy_state(cell, [](const State& s) { return s.usage_total; })});
      },
      "Token-usage rollup for the pipeline run so far.");
  cls.getter(
      "cost_total_usd",
      [](const ViewCell& cell) { return copy_state(cell, [](const State& s) { return s.cost_total_usd; }); },
      "USD cost rollup for the pipeline run so far.");
  cls.def("__repr__", [](nb::handle) { return "PipelineState(...)"; });
}

}  // namespace

std::shared_ptr<const core_pipeline::Condition> condition_bridge(nb::handle callable,
                                                                 const bridge::CallerLoop& caller) {
  auto target = std::make_shared<const PythonCallable>(callable, caller);
  return std::make_shared<const core_pipeline::Condition>(
      [target](const core_pipeline::PipelineState& state) { return call_condition(target, &state); });
}

std::shared_ptr<const core_pipeline::InputMapper> input_mapper_bridge(nb::handle callable,
                                                                      const bridge::CallerLoop& caller) {
  auto target = std::make_shared<const PythonCallable>(callable, caller);
  return std::make_shared<const core_pipeline::InputMapper>(
      [target](const core_pipeline::PipelineState& state) { return call_input_mapper(target, &state); });
}

void register_pipeline_state(nb::module_& m) { register_state(m); }

}  // namespace travik::python::pipeline
