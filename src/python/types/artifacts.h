#pragma once
// Python wrappers of reasoning traces, citations and artifacts; other families build them with
// nb::cast or bridge::records_into_pylist.

#include "llm/artifact.h"
#include "llm/citation.h"
#include "llm/reasoning.h"

namespace travik::python::types {

struct PyReasoningTrace {
  llm::ReasoningTrace record;
};

struct PyCitation {
  llm::Citation record;
};

struct PyArtifact {
  llm::Artifact record;
};

}  // namespace travik::python::types
