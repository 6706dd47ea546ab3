#pragma once
// PySubclassCompletionModel: the model handle native code gets for a Python subclass of CompletionModel
// that has no native model. Each completion calls the object's own `complete` with new ChatMessage objects
// (and CompletionOptions when the request carries any), runs the returned coroutine on the caller's asyncio
// loop without holding the interpreter lock while it waits, and reads the result back into a response.

#include <nanobind/nanobind.h>

#include <memory>
#include <string>

#include "llm/completion_model.h"

namespace travik::python::providers {

// Lock held. `model_id` is fixed now; the adapter keeps a strong reference to `object`.
std::shared_ptr<llm::CompletionModel> make_subclass_model(std::string model_id, nanobind::handle object);

}  // namespace travik::python::providers
