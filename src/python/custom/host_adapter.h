#pragma once
// PyCustomProviderAdapter: a Python object (the host) as the implementation of a native custom provider. Each
// operation looks the host's method of the same name up, calls it with the request as plain Python values,
// runs the coroutine it returns on the caller's asyncio loop and reads the awaited value back into the result
// record. `stream` is refused without calling the host. Failures are TravikErrors: Unsupported for a missing
// method, provider "custom" errors otherwise.
//
// The interpreter lock is taken only inside blocking sections (runtime::run_blocking) for the set-up and on
// the loop thread for the result; it is never held while the coroutine runs or while the caller waits.

#include <nanobind/nanobind.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "llm/custom/custom_provider.h"

namespace travik::llm::custom {
class CustomProviderHandle;
}

namespace travik::python::custom {

// Lock held. The ids are read from the host's `provider_id` and `model_id` attributes (called when callable)
// when they give a str; otherwise `fallback_id` (and the provider id for the model id). Never raises.
std::shared_ptr<llm::custom::CustomProvider> make_host_adapter(nanobind::handle host, std::string fallback_id);

// The native CustomProvider class, whose own typed methods a subclass inherits: a host operation that would reach
// one of them with no argument (list_voices) reports the method as missing instead of calling back into itself.
// Lock held, once at import.
void set_native_provider_type(nanobind::handle type);

// The host object of `provider` when it is an adapter that nothing but one handle holds (the handle keeps it
// twice: as its host and under its completion view); else null. Lets a provider that is its own host take part in
// cycle collection without exposing the host while calls or copies still use the adapter. Lock held.
PyObject* sole_host(const std::shared_ptr<llm::custom::CustomProvider>& provider);

// The route of a typed call that stays on the caller's loop. A call made on the thread of a running asyncio loop,
// to a handle that dispatches to a Python host and fills no role, needs nothing native between the request dict
// and the answer: it runs as one task of that loop, which looks the host's method up at its first step, awaits
// the host's coroutine in place and reads the answer, with the same texts and errors as the native route. No
// worker, blocking section or thread wake-up is involved.

// Reads the host's answer into the Python result object, or gives the reading failure's text. Lock held.
using InlineReader = std::move_only_function<std::expected<nanobind::object, std::string>(nanobind::handle answer)>;

// Lock held. The running loop of this thread when a typed call of `handle` can take that route; else invalid.
nanobind::object inline_loop_for(const llm::custom::CustomProviderHandle& handle);

// Lock held, after inline_loop_for gave `loop`. The task (an asyncio future) of host method `method` (a literal);
// `argument()` builds the request dict at the task's first step.
nanobind::object start_typed_inline(nanobind::handle loop, const llm::custom::CustomProviderHandle& handle,
                                    const char* method, std::move_only_function<nanobind::object()> argument,
                                    InlineReader read);

}  // namespace travik::python::custom
