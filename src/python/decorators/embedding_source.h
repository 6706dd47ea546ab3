#pragma once
// The native model that an EmbeddingModel argument carries, for the embedding decorators that wrap it.

#include <nanobind/nanobind.h>

#include <memory>

#include "llm/embedding_model.h"

namespace travik::python::decorators {

// Lock held. `model` must be an EmbeddingModel (TypeError naming `model`) holding a native model; otherwise
// ValueError "{owner}: source EmbeddingModel has no inner provider".
std::shared_ptr<llm::EmbeddingModel> inner_embedding_model(nanobind::handle model, const char* owner);

}  // namespace travik::python::decorators
