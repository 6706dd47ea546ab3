// The current session registry: the context variable, the per-thread fallback slot, the generated step helper,
// and the value conversion's view of an engine registry.
#include "python/bridge/errors.h"
#include "python/workflow/current_session.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "python/bridge/blocking_bridge.h"
#include "python/bridge/call_span.h"
#include "python/bridge/classes.h"
#include "python/bridge/py_ref.h"
#include "python/convert/session_registry.h"
#include "python/families.h"

namespace travik::python::workflow {
namespace {

constexpr const char* kHandleDoc =
    "Opaque holder of a run's shared session-ref registry.\n\n"
    "Stored in the ``_travik_session_registry`` context variable so that the user-side asyncio task\n"
    "carries the registry across ``await`` points without exposing the registry type to user code.";

constexpr const char* kRunStepSource =
    "async def _travik_run_step(handle, coro, span=None):\n"
    "    _travik_session_registry.set(handle)\n"
    "    if span is not None:\n"
    "        _travik_span.set(span)\n"
    "    return await coro\n";

// The interpreter state dict's key of the context variable.
constexpr const char* kContextVarSlot = "travik._travik_session_registry";

// The fallback slot. A thread that is shutting down sees it as empty.
struct FallbackSlot {
  core_workflow::SharedRegistry registry;
  bool alive = true;
  ~FallbackSlot() { alive = false; }
};
thread_local FallbackSlot t_fallback;

// Made once per process and kept for its life.
PyObject* g_context_var = nullptr;
PyObject* g_run_step = nullptr;

// Deleter of Python entries: hands the reference to PyRef, which releases it now or queues it.
struct PyEntryDeleter {
  void operator()(void* object) const noexcept {
    bridge::PyRef ref = bridge::PyRef::steal(nb::steal(static_cast<PyObject*>(object)));
  }
};

class PySerializableEntry final : public core_workflow::SessionRefSerializable {
 public:
  explicit PySerializableEntry(std::shared_ptr<const convert::PySessionRefSerializable> value)
      : value_(std::move(value)) {}
  Result<std::vector<std::uint8_t>, core_workflow::SessionRefError> travik_serialize() const override {
    auto payload = value_->serialize();
    if (!payload) {
      return fail(
          core_workflow::SessionRefError::serialization_failed(payload.error().type_tag, payload.error().cause));
    }
    return std::vector<std::uint8_t>(payload->begin(), payload->end());
  }
  std::string_view travik_type_tag() const override { return value_->travik_type_tag(); }
  const std::shared_ptr<const convert::PySessionRefSerializable>& value() const { return value_; }

 private:
  std::shared_ptr<const convert::PySessionRefSerializable> value_;
};

// Marks serializable entries of ours, so a main-map entry (a void handle) can be recognised.
struct SerializableEntryDeleter {
  void operator()(PySerializableEntry* entry) const noexcept { delete entry; }
};

// The value conversion's view of one engine registry; every call blocks on the registry's own locks.
class ConversionRegistry final : public convert::SessionRegistry {
 public:
  explicit ConversionRegistry(core_workflow::SharedRegistry registry) : registry_(std::move(registry)) {}

  Result<convert::SessionRefKey, std::string> insert(nb::object object) override {
    auto key = bridge::block_on_context(registry_->insert(make_live_object(object)));
    if (!key) return fail(key.error().display());
    return key->bytes();
  }
  Result<convert::SessionRefKey, std::string> insert_serializable(
      std::shared_ptr<const convert::PySessionRefSerializable> value) override {
    auto key = bridge::block_on_context(registry_->insert_serializable(make_serializable_entry(std::move(value))));
    if (!key) return fail(key.error().display());
    return key->bytes();
  }
  std::optional<convert::RegistryValue> get(const convert::SessionRefKey& key) override {
    core_workflow::LiveObject entry = bridge::block_on_context(registry_->get(Uuid(key)));
    if (!entry) return std::nullopt;
    if (auto object = live_object_py(entry)) return convert::RegistryValue(std::move(*object));
    if (auto value = serializable_py(entry)) return convert::RegistryValue(std::move(value));
    return convert::RegistryValue(convert::CrossRuntimeEntry{});
  }
  std::shared_ptr<const convert::PySessionRefSerializable> get_serializable(
      const convert::SessionRefKey& key) override {
    core_workflow::SerializableHandle entry = bridge::block_on_context(registry_->get_serializable(Uuid(key)));
    if (auto* ours = dynamic_cast<PySerializableEntry*>(entry.get())) return ours->value();
    return nullptr;
  }
  std::optional<std::string> get_remote_origin(const convert::SessionRefKey& key) override {
    auto descriptor = bridge::block_on_context(registry_->get_remote(Uuid(key)));
    if (!descriptor) return std::nullopt;
    return descriptor->origin_node_id;
  }

 private:
  core_workflow::SharedRegistry registry_;
};

std::shared_ptr<convert::SessionRegistry> locate_conversion_registry() {
  core_workflow::SharedRegistry registry = current_registry();
  if (!registry) return nullptr;
  return std::make_shared<ConversionRegistry>(std::move(registry));
}

}  // namespace

core_workflow::SharedRegistry current_registry() {
  nb::gil_scoped_acquire gil;
  {
    nb::error_scope keep_pending;  // a pending exception of the caller survives the lookup
    try {
      // Read through the C API: events read it on every construction, so it stays off the attribute path.
      PyObject* raw = nullptr;
      if (PyContextVar_Get(session_context_var().ptr(), nullptr, &raw) != 0) throw nb::python_error();
      nb::object value = nb::steal(raw);
      if (value.is_valid() && nb::isinstance<PySessionRegistryHandle>(value)) {
        return nb::inst_ptr<PySessionRegistryHandle>(value)->registry;
      }
    } catch (nb::python_error&) {
      // A failing variable never decides: the fallback slot does.
    }
  }
  if (!t_fallback.alive) return nullptr;
  return t_fallback.registry;
}

ScopedFallbackRegistry::ScopedFallbackRegistry(core_workflow::SharedRegistry registry) {
  if (t_fallback.alive) previous_ = std::exchange(t_fallback.registry, std::move(registry));
}

ScopedFallbackRegistry::~ScopedFallbackRegistry() {
  if (t_fallback.alive) t_fallback.registry = std::move(previous_);
}

nb::object session_context_var() {
  if (g_context_var == nullptr) {
    // Kept in the interpreter's own state dict as well, so every extension of the process that carries this
    // layer finds the one variable.
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) throw nb::python_error();
    nb::dict state = nb::borrow<nb::dict>(shared);
    if (!state.contains(kContextVarSlot)) {
      nb::object contextvars = nb::module_::import_("contextvars");
      state[kContextVarSlot] =
          contextvars.attr("ContextVar")("_travik_session_registry", nb::arg("default") = nb::none());
    }
    g_context_var = nb::object(state[kContextVarSlot]).release().ptr();
  }
  return nb::borrow(g_context_var);
}

nb::object session_registry_handle(core_workflow::SharedRegistry registry) {
  return nb::cast(PySessionRegistryHandle{std::move(registry)});
}

nb::object run_step_helper() {
  if (g_run_step == nullptr) {
    nb::dict globals;
    globals["_travik_session_registry"] = session_context_var();
    globals["_travik_span"] = bridge::span_context_var();
    nb::dict locals;
    nb::object code = nb::steal(Py_CompileString(kRunStepSource, "<string>", Py_file_input));
    if (!code) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr()));
    if (!done) throw nb::python_error();
    if (!locals.contains("_travik_run_step")) {
      bridge::raise_runtime_error("failed to compile _travik_run_step helper");
    }
    g_run_step = nb::object(locals["_travik_run_step"]).release().ptr();
  }
  return nb::borrow(g_run_step);
}

core_workflow::LiveObject make_live_object(nb::handle object) {
  return core_workflow::LiveObject(object.inc_ref().ptr(), PyEntryDeleter{});
}

std::optional<nb::object> live_object_py(const core_workflow::LiveObject& entry) {
  if (!entry || std::get_deleter<PyEntryDeleter>(entry) == nullptr) return std::nullopt;
  return nb::borrow(static_cast<PyObject*>(entry.get()));
}

core_workflow::SerializableHandle make_serializable_entry(
    std::shared_ptr<const convert::PySessionRefSerializable> value) {
  return std::shared_ptr<PySerializableEntry>(new PySerializableEntry(std::move(value)), SerializableEntryDeleter{});
}

std::shared_ptr<const convert::PySessionRefSerializable> serializable_py(const std::shared_ptr<void>& entry) {
  if (!entry || std::get_deleter<SerializableEntryDeleter>(entry) == nullptr) return nullptr;
  auto* base = static_cast<core_workflow::SessionRefSerializable*>(entry.get());
  return static_cast<PySerializableEntry*>(base)->value();
}

void register_current_session(nb::module_& m) {
  nb::class_<PySessionRegistryHandle> cls(m, "_SessionRegistryHandle", nb::is_final(), kHandleDoc);
  bridge::finish_class(cls);
  // Met only as the context variable's value: not a module attribute. A reference of our own keeps the type
  // alive until exit.
  nb::object type = cls;
  nb::delattr(m, "_SessionRegistryHandle");
  static PyObject* kept = type.release().ptr();
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() { Py_CLEAR(kept); }));
  convert::install_session_registry_locator(&locate_conversion_registry);
}

}  // namespace travik::python::workflow
