#pragma once
// PySubclassEmbeddingModel: the embedding model native code gets for a Python subclass of EmbeddingModel that
// has no native model. Each embed calls the object's own `embed` with a list of str, runs the returned
// coroutine on the caller's asyncio loop without holding the interpreter lock while it waits, and reads the
// result back into a response. Failures are provider errors of provider "subclass".

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>
#include <string>

#include "llm/embedding_model.h"

namespace travik::python::providers {

// Lock held. The adapter reports `model_id` and `dimensions` (fixed now) and keeps a strong reference to
// `object`.
std::shared_ptr<llm::EmbeddingModel> make_subclass_embedding_model(std::string model_id, std::size_t dimensions,
                                                                   nanobind::handle object);

// Whether `model` is such an adapter: its embed only starts a call into Python before it first waits.
bool is_subclass_embedding_model(const llm::EmbeddingModel& model) noexcept;

}  // namespace travik::python::providers
