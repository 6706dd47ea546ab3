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

#include <memory>
#include <string>

#include "llm/custom/custom_provider.h"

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

}  // namespace travik::python::custom
