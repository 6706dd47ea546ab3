// ModelManager and ModelStatus: local models kept within a memory budget, from Python. Every method but
// the constructor returns an awaitable; errors raise through the bindings' conversion (validation as
// ValueError, timeouts as TimeoutError, others as RuntimeError "LLM error: {}").

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/debug_text.h"
#include "models/model_manager.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/models/local_model_wrapper.h"
#include "python/providers/completion_model.h"

namespace travik::python::models {
namespace {

namespace nb = nanobind;
using travik::models::ModelManager;
using travik::models::ModelStatus;

struct PyModelManager {
  std::shared_ptr<ModelManager> manager;
};

struct PyModelStatus {
  ModelStatus record;
};

nb::object none_or_raise(llm::LlmResult<void> result) {
  if (!result) bridge::raise_binding_error(bridge::BindingError::from_travik_error(result.error()));
  return nb::none();
}

// budget_gb × 2^30 bytes, rounded towards zero, held within 0 and 2^64 − 1 (NaN gives 0).
std::uint64_t gigabytes_to_bytes(double gb) {
  const double bytes = gb * 1073741824.0;
  if (!(bytes > 0)) return 0;
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// What `register` manages: the engine of a local CompletionModel, or a Python object with load and
// unload. A CompletionModel without a local engine (a remote provider) is refused: its load and unload
// do nothing, and recording it as loaded would count memory it never takes.
std::shared_ptr<llm::LocalModel> local_model_argument(nb::handle model, std::uint64_t estimate) {
  if (nb::isinstance<providers::PyCompletionModel>(model)) {
    providers::PyCompletionModel& state = providers::downcast(model, "model");
    if (state.local_model) return state.local_model;
    nb::handle base = nb::type<providers::PyCompletionModel>();
    nb::handle type = model.type();
    const bool own_load = !type.attr("load").is(base.attr("load"));
    const bool own_unload = !type.attr("unload").is(base.attr("unload"));
    if (!own_load && !own_unload) {
      bridge::raise_type_error(
          "model is a CompletionModel without local model support; only local models can be managed");
    }
  }
  return wrap_python_local_model(model, estimate);
}

asio::awaitable<llm::LlmResult<void>> register_on(std::shared_ptr<ModelManager> manager, std::string id,
                                                  std::shared_ptr<llm::LocalModel> model, std::uint64_t estimate) {
  co_return co_await manager->register_model(std::move(id), std::move(model), estimate);
}
asio::awaitable<llm::LlmResult<void>> load_on(std::shared_ptr<ModelManager> manager, std::string id) {
  co_return co_await manager->load(std::move(id));
}
asio::awaitable<llm::LlmResult<void>> unload_on(std::shared_ptr<ModelManager> manager, std::string id) {
  co_return co_await manager->unload(std::move(id));
}
template <class F>
asio::awaitable<std::invoke_result_t<F&, const ModelManager&>> answer(std::shared_ptr<ModelManager> manager, F read) {
  co_return read(*manager);
}

const char* const kManagerDoc =
    "ModelManager(*, budget_gb=None, budget_bytes=None)\n--\n\n"
    "Local models registered under ids and loaded within one memory budget; a load that does not fit\n"
    "first unloads the least recently used models. ``budget_gb`` (GiB) wins over ``budget_bytes``; with\n"
    "neither the budget is unlimited.";

void register_status(nb::module_& m) {
  nb::class_<PyModelStatus> cls(m, "ModelStatus", "Status of a registered model.", nb::is_final());
  bridge::def_getter(
      cls, "id",
      [](nb::handle self) {
        const std::string& id = bridge::self_instance<PyModelStatus>(self).record.id;
        return nb::str(id.data(), id.size());
      },
      "The model's id.");
  bridge::def_getter(
      cls, "loaded",
      [](nb::handle self) { return nb::bool_(bridge::self_instance<PyModelStatus>(self).record.loaded); },
      "Whether the manager holds the model as loaded.");
  bridge::def_getter(
      cls, "vram_estimate",
      [](nb::handle self) { return nb::int_(bridge::self_instance<PyModelStatus>(self).record.vram_estimate); },
      "The memory estimate registered with the model, in bytes.");
  cls.def("__repr__", [](nb::handle self) {
    const ModelStatus& s = bridge::self_instance<PyModelStatus>(self).record;
    const std::string text = fmt::format("ModelStatus(id={}, loaded={}, vram_estimate={})", debug_quoted(s.id),
                                         s.loaded ? "true" : "false", s.vram_estimate);
    return nb::str(text.data(), text.size());
  });
  bridge::finish_class(cls);
}

void register_manager(nb::module_& m) {
  nb::class_<PyModelManager> cls(m, "ModelManager", kManagerDoc, nb::is_final());
  cls.def(
      "__init__",
      [](PyModelManager* self, nb::handle budget_gb, nb::handle budget_bytes) {
        const std::optional<double> gb = bridge::arg_opt_f64(budget_gb, "budget_gb");
        const std::optional<std::uint64_t> bytes = bridge::arg_opt_u64(budget_bytes, "budget_bytes");
        const std::uint64_t budget = gb ? gigabytes_to_bytes(*gb) : bytes.value_or(ModelManager::kUnlimited);
        new (self) PyModelManager{std::make_shared<ModelManager>(budget)};
      },
      nb::kw_only(), nb::arg("budget_gb").none() = nb::none(), nb::arg("budget_bytes").none() = nb::none());
  cls.def(
      "register",
      [](nb::handle self, nb::handle id, nb::handle model, nb::handle vram_estimate_bytes) {
        auto manager = bridge::self_instance<PyModelManager>(self).manager;
        std::string key = bridge::arg_str(id, "id");
        const std::uint64_t estimate = bridge::arg_opt_u64(vram_estimate_bytes, "vram_estimate_bytes").value_or(0);
        auto local = local_model_argument(model, estimate);
        return bridge::to_python_awaitable(register_on(std::move(manager), std::move(key), std::move(local), estimate),
                                           none_or_raise);
      },
      nb::arg("id").none(), nb::arg("model").none(), nb::arg("vram_estimate_bytes").none() = nb::none(),
      nb::sig("def register(self, id, model, vram_estimate_bytes=None)"),
      "Register a local model under ``id`` with its memory estimate in bytes (None counts as 0).\n\n"
      "``model``: a local CompletionModel, or any object with callable ``load`` and ``unload`` (plain or\n"
      "``async def``), optionally ``is_loaded`` and ``vram_bytes``.");
  auto lifecycle = [&cls](const char* name, const char* sig, const char* doc, auto run) {
    cls.def(
        name,
        [run](nb::handle self, nb::handle id) {
          auto manager = bridge::self_instance<PyModelManager>(self).manager;
          std::string key = bridge::arg_str(id, "id");
          return bridge::to_python_awaitable(run(std::move(manager), std::move(key)), none_or_raise);
        },
        nb::arg("id").none(), nb::sig(sig), doc);
  };
  lifecycle("load", "def load(self, id)", "Load the model, first unloading least recently used models as needed.",
            load_on);
  lifecycle("unload", "def unload(self, id)", "Unload the model; a model that is not loaded is left as it is.",
            unload_on);
  lifecycle("ensure_loaded", "def ensure_loaded(self, id)", "The same as ``load``.", load_on);
  cls.def(
      "is_loaded",
      [](nb::handle self, nb::handle id) {
        auto manager = bridge::self_instance<PyModelManager>(self).manager;
        std::string key = bridge::arg_str(id, "id");
        auto read = [key](const ModelManager& m) { return m.is_loaded(key); };
        return bridge::to_python_awaitable(answer(std::move(manager), std::move(read)),
                                           [](bool loaded) -> nb::object { return nb::bool_(loaded); });
      },
      nb::arg("id").none(), nb::sig("def is_loaded(self, id)"), "Whether the manager holds the model as loaded.");
  auto byte_count = [&cls](const char* name, const char* sig, const char* doc,
                           std::uint64_t (ModelManager::*read)() const) {
    cls.def(
        name,
        [read](nb::handle self) {
          auto manager = bridge::self_instance<PyModelManager>(self).manager;
          auto get = [read](const ModelManager& m) { return (m.*read)(); };
          return bridge::to_python_awaitable(answer(std::move(manager), std::move(get)),
                                             [](std::uint64_t bytes) -> nb::object { return nb::int_(bytes); });
        },
        nb::sig(sig), doc);
  };
  byte_count("used_bytes", "def used_bytes(self)", "Bytes held by loaded models and loads under way.",
             &ModelManager::used_bytes);
  byte_count("available_bytes", "def available_bytes(self)", "The budget minus the used bytes.",
             &ModelManager::available_bytes);
  cls.def(
      "status",
      [](nb::handle self) {
        auto manager = bridge::self_instance<PyModelManager>(self).manager;
        auto read = [](const ModelManager& m) { return m.status(); };
        return bridge::to_python_awaitable(answer(std::move(manager), std::move(read)),
                                           [](std::vector<ModelStatus> rows) -> nb::object {
                                             nb::list out;
                                             for (ModelStatus& row : rows)
                                               out.append(nb::cast(PyModelStatus{std::move(row)}));
                                             return out;
                                           });
      },
      nb::sig("def status(self)"), "One ModelStatus per registered model, in no particular order.");
  bridge::finish_class(cls);
}

}  // namespace

void register_model_manager_family(nb::module_& m) {
  register_manager(m);
  register_status(m);
}

}  // namespace travik::python::models
