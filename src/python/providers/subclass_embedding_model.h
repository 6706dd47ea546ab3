#pragma once
// PySubclassEmbeddingModel: the embedding model native code gets for a Python subclass of EmbeddingModel that
// has no native model. Each embed calls the object's own `embed` with a list of str, runs the returned
// coroutine on the caller's asyncio loop without holding the interpreter lock while it waits, and reads the
// result back into a response. Failures are provider errors of provider "subclass".

#include <nanobind/nanobind.h>

#include <memory>

#include "llm/embedding_model.h"

namespace travik::python::providers {

// Lock held. The model id ("subclass" when the object declares none) and the dimensions (0 when none) are
// read now; the adapter keeps a strong reference to `object`.
std::shared_ptr<llm::EmbeddingModel> make_subclass_embedding_model(nanobind::handle object);

// The native model of an EmbeddingModel object: its `inner`, or the adapter above for a Python subclass.
std::shared_ptr<llm::EmbeddingModel> to_dyn_embedding_model(nanobind::handle object);

}  // namespace travik::python::providers
