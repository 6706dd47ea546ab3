#pragma once
// The Python class CustomProvider: a BaseProvider whose `inner` CompletionModel runs over one shared
// CustomProviderHandle. A Python subclass becomes the host of that handle (its `async def complete` serves
// every caller that takes a model); the typed capability methods all run through `call_typed`.

#include <nanobind/nanobind.h>

#include <memory>
#include <utility>

#include "llm/custom/custom_provider_handle.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/custom/base_provider.h"

namespace travik::python::custom {

struct PyCustomProvider : PyBaseProvider {
  std::shared_ptr<llm::custom::CustomProviderHandle> handle;
};

// The frame of every typed async method: the receiver's handle is taken under the lock, `operation(handle)`
// (an awaitable of LlmResult<R>) runs on the bridge runtime, and `convert(R&&)` makes the Python result on the
// loop thread; a failure raises the module's exception for the TravikError. The caller has already copied its
// request record out of its argument.
template <class Operation, class Convert>
nanobind::object call_typed(nanobind::handle self, Operation operation, Convert convert) {
  std::shared_ptr<llm::custom::CustomProviderHandle> handle = bridge::self_instance<PyCustomProvider>(self).handle;
  if (!handle) {
    bridge::raise_runtime_error("CustomProvider was cleared by the cycle collector");
  }
  return bridge::to_python_awaitable(operation(std::move(handle)), [convert = std::move(convert)](auto result) mutable {
    if (!result) bridge::raise_travik_error(result.error());
    return convert(std::move(*result));
  });
}

// Defines text_to_speech ... remove_background on the class (typed_methods.cpp).
void define_typed_methods(nanobind::handle cls);

}  // namespace travik::python::custom
