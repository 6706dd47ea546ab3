// ModelManager and ModelStatus: local models kept within a memory budget, from Python. Every method but
// the constructor returns an awaitable; errors raise through the bindings' conversion (validation as
// ValueError, timeouts as TimeoutError, others as RuntimeError "LLM error: {}").

#include <fmt/format.h>

#include "base/debug_text.h"
#include "models/model_manager.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/py_text.h"
#include "python/bridge/record_class.h"
#include "python/bridge/instance.h"
#include "python/models/local_model_wrapper.h"
#include "python/providers/completion_model.h"

namespace travik::python::models {
namespace {

namespace nb = nanobind;
using travik::models::ModelManager;
using travik::models::ModelStatus;

// Puts the core ModelManager behind a Python handle that shares ownership of it, and its status
// rows behind a record class that holds each row by value. A call converts its arguments, starts a
// coroutine on the manager, and passes the outcome to a converter that builds the Python result.
// Operations that can fail end in none_or_raise, while the queries go through answer, whose result
// has no error branch. Registration first turns the Python argument into a LocalModel, so the
// manager deals with one interface whether the model is an engine or a Python object.
struct PyModelManager {
  std::shared_ptr<ModelManager> manager;
};

struct PyModelStatus {
  ModelStatus record;
};

// Shared converter of register, load, unload and ensure_loaded. The raise has to leave by
// exception, because the line after it reports success as None.
nb::object none_or_raise(llm::LlmResult<void> result) {
  if (!result) bridge::raise_binding_error(bridge::BindingError::from_travik_error(result.error()));
  return nb::none();
}

// What `register` manages: the engine of a local CompletionModel, or a Python object with load and
// unload. A CompletionModel without a local engine (a remote provider) is refused: its load and unload
// do nothing, and recording it as loaded would count memory it never takes.
std::shared_ptr<llm::LocalModel> local_model_argument(nb::handle model, std::uint64_t estimate) {
  // The instance check also accepts Python subclasses of CompletionModel, which is why overridden
  // methods are looked at further down.
  if (nb::isinstance<providers::PyCompletionModel>(model)) {
    providers::PyCompletionModel& state = providers::downcast(model, "model");
    // An engine wins over anything a Python subclass defines: its own load and unload are not
    // consulted here, and the estimate reaches the manager only through register_model.
    if (state.local_model) return state.local_model;
    nb::handle base = nb::type<providers::PyCompletionModel>();
    nb::handle type = model.type();
    // Looked up on the types and compared by identity: a subclass that inherits load finds the
    // very object the base class holds, one that defines its own finds another.
    const bool own_load = !type.attr("load").is(base.attr("load"));
    const bool own_unload = !type.attr("unload").is(base.attr("unload"));
    // Refused only when both methods are inherited. A subclass that defines just load passes, and
    // is then wrapped with the inherited unload.
    if (!own_load && !own_unload) {
      bridge::raise_type_error(
          "model is a CompletionModel without local model support; only local models can be managed");
    }
  }
  // Reached by objects that are no CompletionModel and by engine-less subclasses that define load
  // or unload themselves.
  return wrap_python_local_model(model, estimate);
}

// Both parameters are taken by value so that they live in the coroutine frame: the manager stays
// alive until the read is done, even if Python drops its handle meanwhile. The awaitable starts
// suspended, so the answer shows the manager's state when the coroutine runs, not when it was
// created.
template <class F>
asio::awaitable<std::invoke_result_t<F&, const ModelManager&>> answer(std::shared_ptr<ModelManager> manager, F read) {
  co_return read(*manager);
}

// The first line, closed by `--`, is CPython's form for a text signature. Keep it in step with the
// keyword-only arguments and defaults given to init.
const char* const kManagerDoc =
    "ModelManager(*, budget_gb=None, budget_bytes=None)\n--\n\n"
    "Local models registered under ids and loaded within one memory budget; a load that does not fit\n"
    "first unloads the least recently used models. ``budget_gb`` (GiB) wins over ``budget_bytes``; with\n"
    "neither the budget is unlimited.";

void register_status(nb::module_& m) {
  using R = ModelStatus;
  bridge::RecordClass<PyModelStatus> cls(m, "ModelStatus", "Status of a registered model.");
  cls.field<&R::id>("id", "The model's id.")
      .field<&R::loaded>("loaded", "Whether the manager holds the model as loaded.")
      .field<&R::vram_estimate>("vram_estimate", "The memory estimate registered with the model, in bytes.");
  cls.repr([](const R& s) {
    // The flag prints as lower-case true or false, unlike Python's True and False, so the text
    // cannot be evaluated back as Python.
    return bridge::py_str(fmt::format("ModelStatus(id={}, loaded={}, vram_estimate={})", debug_quoted(s.id),
                                      s.loaded ? "true" : "false", s.vram_estimate));
  });
}

void register_manager(nb::module_& m) {
  using Manager = std::shared_ptr<ModelManager>;
  bridge::HandleClass<&PyModelManager::manager> cls(m, "ModelManager", kManagerDoc);
  cls.init(
      [](std::optional<double> budget_gb, std::optional<std::uint64_t> budget_bytes) {
        // Both optionals go on as they came; precedence and conversion to bytes are left to
        // budget_from, so a change of either rule belongs there.
        return std::make_shared<ModelManager>(ModelManager::budget_from(budget_gb, budget_bytes));
      },
      nb::kw_only(), nb::arg("budget_gb").none() = nb::none(), nb::arg("budget_bytes").none() = nb::none());
  cls.awaitable(
      "register",
      [](const Manager& manager, std::string id, nb::handle model, std::optional<std::uint64_t> vram_estimate_bytes) {
        // One number feeds both the wrapper and the manager, so the two cannot start from
        // different estimates.
        const std::uint64_t estimate = vram_estimate_bytes.value_or(0);
        // Converted before register_model is called, so a refused model leaves the manager
        // untouched.
        auto local = local_model_argument(model, estimate);
        return manager->register_model(std::move(id), std::move(local), estimate);
      },
      none_or_raise, nb::arg("id").none(), nb::arg("model").none(), nb::arg("vram_estimate_bytes").none() = nb::none(),
      nb::sig("def register(self, id, model, vram_estimate_bytes=None)"),
      "Register a local model under ``id`` with its memory estimate in bytes (None counts as 0).\n\n"
      "``model``: a local CompletionModel, or any object with callable ``load`` and ``unload`` (plain or\n"
      "``async def``), optionally ``is_loaded`` and ``vram_bytes``.");
  // Bound twice, as load and as ensure_loaded, so the two names cannot drift apart.
  auto load = [](const Manager& manager, std::string id) { return manager->load(std::move(id)); };
  cls.awaitable("load", load, none_or_raise, nb::arg("id").none(), nb::sig("def load(self, id)"),
                "Load the model, first unloading least recently used models as needed.")
      .awaitable(
          "unload", [](const Manager& manager, std::string id) { return manager->unload(std::move(id)); },
          none_or_raise, nb::arg("id").none(), nb::sig("def unload(self, id)"),
          "Unload the model; a model that is not loaded is left as it is.")
      .awaitable("ensure_loaded", load, none_or_raise, nb::arg("id").none(), nb::sig("def ensure_loaded(self, id)"),
                 "The same as ``load``.");
  cls.awaitable(
      "is_loaded",
      [](const Manager& manager, std::string id) {
        // The id is captured by copy because the closure is read after this lambda has returned; a
        // reference to its parameter would dangle by then.
        return answer(manager, [id](const ModelManager& m) { return m.is_loaded(id); });
      },
      [](bool loaded) -> nb::object { return nb::bool_(loaded); }, nb::arg("id").none(),
      nb::sig("def is_loaded(self, id)"), "Whether the manager holds the model as loaded.");
  // Python integers have no upper bound, so the whole unsigned 64-bit range converts without loss.
  auto bytes = [](std::uint64_t count) -> nb::object { return nb::int_(count); };
  cls.awaitable(
         "used_bytes",
         [](const Manager& manager) { return answer(manager, [](const ModelManager& m) { return m.used_bytes(); }); },
         bytes, nb::sig("def used_bytes(self)"), "Bytes held by loaded models and loads under way.")
      .awaitable(
          "available_bytes",
          [](const Manager& manager) {
            // A separate read from used_bytes: a load or unload between the two calls can leave a
            // pair of numbers that does not add up to the budget.
            return answer(manager, [](const ModelManager& m) { return m.available_bytes(); });
          },
          bytes, nb::sig("def available_bytes(self)"), "The budget minus the used bytes.")
      .awaitable(
          "status",
          [](const Manager& manager) { return answer(manager, [](const ModelManager& m) { return m.status(); }); },
          [](std::vector<ModelStatus> rows) -> nb::object {
            nb::list out;
            // The converter owns the vector, so each row is moved into its record. The list is a
            // snapshot that later loads do not change, and it is empty when there are no rows.
            for (ModelStatus& row : rows) out.append(nb::cast(PyModelStatus{std::move(row)}));
            return out;
          },
          nb::sig("def status(self)"), "One ModelStatus per registered model, in no particular order.");
}

}  // namespace

void register_model_manager_family(nb::module_& m) {
  // The order of the two is free: PyModelStatus has to be registered only by the time status
  // converts its rows.
  register_manager(m);
  register_status(m);
}

}  // namespace travik::python::models
