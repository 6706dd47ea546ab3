#pragma once
// The Python EmbeddingResponse: one EmbeddingResponse record, made only by the embed methods.

#include <nanobind/nanobind.h>

#include "llm/embedding_response.h"

namespace travik::python::providers {

struct PyEmbeddingResponse {
  llm::EmbeddingResponse record;
};

// The record of an EmbeddingResponse object, or nullptr for any other object.
const llm::EmbeddingResponse* embedding_response_of(nanobind::handle value);

void register_embedding_response(nanobind::module_& m);

}  // namespace travik::python::providers
