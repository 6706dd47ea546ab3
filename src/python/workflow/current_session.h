#pragma once
// Which session-reference registry applies to the calling code, and how Python objects live in one.
//
// Two carriers decide: the `_travik_session_registry` context variable (a `_SessionRegistryHandle`), which
// asyncio tasks carry across awaits, and the calling thread's fallback slot, which native code fills around
// one poll of a step or one conversion. The value conversion finds its registry through current_registry()
// (installed as its locator when the module loads).

#include <nanobind/nanobind.h>

#include <memory>

#include "python/convert/tagged_payload.h"
#include "workflow/session_ref_registry.h"

namespace travik::python::workflow {

namespace nb = nanobind;
namespace core_workflow = travik::workflow;

// `_SessionRegistryHandle`: the value of the context variable, holding one shared registry reference.
struct PySessionRegistryHandle {
  core_workflow::SharedRegistry registry;
};

// The registry that applies now: the context variable's handle, else the thread's fallback slot, else null.
// Never fails; lock held.
[[nodiscard]] core_workflow::SharedRegistry current_registry();

// Installs `registry` in the calling thread's fallback slot for the life of the object and puts the previous
// content back afterwards, also when the guarded code throws.
class ScopedFallbackRegistry {
 public:
  explicit ScopedFallbackRegistry(core_workflow::SharedRegistry registry);
  ~ScopedFallbackRegistry();
  ScopedFallbackRegistry(const ScopedFallbackRegistry&) = delete;
  ScopedFallbackRegistry& operator=(const ScopedFallbackRegistry&) = delete;

 private:
  core_workflow::SharedRegistry previous_;
};

// The `_travik_session_registry` context variable, created on first use; raises on failure. Lock held.
[[nodiscard]] nb::object session_context_var();
// A new `_SessionRegistryHandle` over `registry`. Lock held.
[[nodiscard]] nb::object session_registry_handle(core_workflow::SharedRegistry registry);
// The `_travik_run_step(handle, coro, span=None)` helper coroutine function, compiled on first use; raises on failure.
[[nodiscard]] nb::object run_step_helper();

// A Python object as a registry entry. The reference is released on whichever thread drops the last
// holder (queued when that thread lacks the interpreter lock).
[[nodiscard]] core_workflow::LiveObject make_live_object(nb::handle object);
// The Python object of an entry made by make_live_object, else nothing. Lock held.
[[nodiscard]] std::optional<nb::object> live_object_py(const core_workflow::LiveObject& entry);
// A serializable Python value as a registry entry (the engine writes its payload into snapshots).
[[nodiscard]] core_workflow::SerializableHandle make_serializable_entry(
    std::shared_ptr<const convert::PySessionRefSerializable> value);
// The Python value of an entry made by make_serializable_entry (main map or sidecar), else null.
[[nodiscard]] std::shared_ptr<const convert::PySessionRefSerializable> serializable_py(
    const std::shared_ptr<void>& entry);

}  // namespace travik::python::workflow
